# Host libraries the core library links.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
target_link_libraries(kvx PUBLIC PkgConfig::UDEV)
# The shared production database of a line of stations (src/postgres).
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
target_link_libraries(kvx PUBLIC PkgConfig::PQ)
