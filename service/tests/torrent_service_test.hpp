// The fixture of the tests that play torrents through the real service:
// a folder of the test's own for the service's settings and cache, a
// seeder on loopback, and requests as the program or a page would send them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "torrent_harness.hpp"

namespace kada::test {

class TorrentServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    seeder_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Every service of these tests reaches loopback peers only.
  std::unique_ptr<ServiceProcess> start(std::vector<std::string> args = {}) {
    args.push_back("--peers-loopback-only");
    args.push_back("--metadata-timeout=10");
    auto s = std::make_unique<ServiceProcess>(args);
    EXPECT_NE(s->port(), 0);
    return s;
  }
  std::optional<HttpResponse> get(const ServiceProcess& s, const std::string& target, const std::string& headers = {}) {
    return exchange(s.port(), get_request(target, s.port(), headers));
  }
  // `site` is the request's Sec-Fetch-Site ("" for none at all): "none"
  // for the program's own load.
  std::optional<HttpResponse> play(const ServiceProcess& s, const std::string& link, const std::string& site = "none") {
    return get(s, "/play.php?str=" + link, site.empty() ? std::string() : "Sec-Fetch-Site: " + site + "\r\n");
  }

  std::filesystem::path root_;
  std::vector<TorrentFileSpec> files_;
  BuiltTorrent torrent_;
  std::unique_ptr<Seeder> seeder_;
};

}  // namespace kada::test
