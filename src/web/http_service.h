#pragma once
// A small HTTP server on a thread of its own (cpp-httplib, Debian's
// libcpp-httplib): the line's view and a station's metrics both use it. It
// answers GET and HEAD on the paths it is given; every other path or method
// gets a 4xx and the server goes on.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kvx::serve {

// "ADDR:PORT" (an IPv4 address or a name; "[v6]:PORT"); port 0 picks a free
// one. False with the reason.
bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error);

struct HttpRequest {
  std::string path;
  std::multimap<std::string, std::string> params;  // the query, decoded
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpService {
 public:
  HttpService();
  ~HttpService();  // stops and joins
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Before start(): a handler for an exact path.
  void handle(const std::string& path, HttpHandler handler);
  // Binds `listen` and serves on a thread; false with the reason (address
  // in use, ...).
  bool start(const std::string& listen, std::string& error);
  void stop();
  // The bound address, "127.0.0.1:8480", after start().
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  std::atomic<bool> listenEnded_{false};
  std::thread thread_;
};

}  // namespace kvx::serve
