#include "web/http_service.h"

#include <httplib.h>

#include <charconv>

namespace kvx::serve {

bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error) {
  std::string h, p;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = "listen address '" + text + "' is not [IPv6]:PORT";
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "listen address '" + text + "' is not ADDR:PORT (127.0.0.1:8480)";
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 ||
      value > 65535) {
    error = "listen address '" + text + "' needs a host and a port 0..65535";
    return false;
  }
  host = h;
  port = value;
  return true;
}

HttpService::HttpService() : server_(std::make_unique<httplib::Server>()) {
  // Slow or idle clients do not hold a worker for long.
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // The worker pool is small (cpp-httplib's, at least 8 threads): a
  // connection gives its worker back after a request, so fifty browsers take
  // turns instead of eight of them keeping the workers.
  server_->set_keep_alive_timeout(5);
  server_->set_keep_alive_max_count(1);
  // Only GETs are answered: a body is never needed.
  server_->set_payload_max_length(64 * 1024);
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(std::to_string(res.status) + (res.status == 404 ? " not found\n" : " refused\n"),
                      "text/plain; charset=utf-8");
  });
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("500 internal error\n", "text/plain; charset=utf-8");
      });
}

HttpService::~HttpService() { stop(); }

void HttpService::handle(const std::string& path, HttpHandler handler) {
  // The path as a pattern that matches it alone.
  std::string pattern;
  for (char c : path) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    const HttpResponse out = handler(r);
    res.status = out.status;
    res.set_content(out.body, out.contentType.c_str());
    // Nothing the page needs comes from elsewhere, and it runs no script.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
  };
  server_->Get(pattern, serve);
}

bool HttpService::start(const std::string& listen, std::string& error) {
  std::string host;
  int port = 0;
  if (!ParseListenAddress(listen, host, port, error)) return false;
  int bound = -1;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
  } else if (server_->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    error = "cannot listen on " + listen + " (address in use, or not an address of this host)";
    return false;
  }
  address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             std::to_string(bound);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_.store(true);
  });
  return true;
}

void HttpService::stop() {
  if (!thread_.joinable()) return;
  // A stop before the listening loop has begun would be lost: wait for it
  // to begin (or to have ended).
  while (!server_->is_running() && !listenEnded_.load()) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

}  // namespace kvx::serve
