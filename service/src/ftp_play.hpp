// The play page of an ftp:// or ftps:// link: a player of /stream/ID for a
// file, a list of the playable files for a folder, or what went wrong.
#pragma once

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "service.hpp"

namespace kada {

// Answers `msg` when `query` (of /play.php) holds an ftp or ftps link, and
// returns true; false for any other link, which build_answer() answers.
bool serve_ftp_play(Service& service, SoupServerMessage* msg, std::string_view query);

// The parts of an ftp address. `userinfo` ("user:password") is only ever
// used for the fetch; `shown` is the address without it.
struct FtpAddress {
  std::string scheme;     // "ftp" or "ftps", lower case
  std::string userinfo;   // as written, without the '@'
  std::string host_port;  // as written
  std::string path;       // from the first '/', query and fragment dropped; "/" when none
  std::string shown() const { return scheme + "://" + host_port + path; }
  std::string fetched() const { return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + host_port + path; }
};
// nullopt-like: scheme empty when `address` is not ftp:// or ftps://.
FtpAddress parse_ftp_address(std::string_view address);

}  // namespace kada
