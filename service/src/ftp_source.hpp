// ftp:// and ftps:// files and folders, fetched with libcurl on a worker
// thread of their own; results come back to the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "source.hpp"

namespace kada {

// A file on an FTP server. `url` may carry a user name and password; they
// are used for the fetch and appear in nothing the source reports. Sizes
// come from SIZE, ranges from REST and a transfer cut short at the range's
// end, over one control connection kept open between reads. `timeout_s`
// bounds connecting, each server reply, and a transfer with no byte moving.
std::shared_ptr<ByteSource> make_ftp_source(std::string url, int timeout_s);

// The names in an FTP folder (NLST), or an error; `done` is called once on
// the main loop, never from inside this call.
using FtpListDone = std::function<void(std::vector<std::string> names, const SourceError* error)>;
void list_ftp_folder(std::string url, int timeout_s, FtpListDone done);

}  // namespace kada
