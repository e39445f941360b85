// What the tests of links the play service fetches share: the real service
// on the play port with torrents kept on loopback, and an FTP server of the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/harness.h"

namespace kt {

// The service on the play port, consent to join swarms given for the run,
// every torrent session on loopback, its log and torrent cache in `dir`
// (requests.log, cache/); null, with the failure added, when it does not
// start.
inline std::unique_ptr<Process> start_torrent_service(const TempDir& dir) {
    auto service = std::make_unique<Process>(
        nullptr, KT_SERVICE_PROGRAM,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(play_service_port()), "--log",
                                 dir.file("requests.log"), "--allow-peer-to-peer", "--peers-loopback-only",
                                 "--torrent-cache", dir.file("cache")});
    if (!wait_until([&] { return service->stdout_text().find("listening on") != std::string::npos; })) {
        ADD_FAILURE() << "the service did not start: " << service->stderr_text();
        return nullptr;
    }
    return service;
}

// service/tests/ftp_server.py serving `root` (which must hold a folder
// "private", the login's home), each connection a line of
// `connections_file`. Its port, or "" with the failure added.
struct FtpServer {
    std::unique_ptr<Process> process;
    std::string port;
};
inline FtpServer start_ftp_server(const std::string& root, const std::string& connections_file) {
    FtpServer ftp{std::make_unique<Process>(nullptr, "/usr/bin/python3",
                                            std::vector<std::string>{KT_FTP_SERVER, root, connections_file}),
                  ""};
    if (!wait_until([&] {
            const std::string out = ftp.process->stdout_text();
            if (!out.starts_with("port ") || out.find('\n') == std::string::npos) return false;
            ftp.port = out.substr(5, out.find('\n') - 5);
            return true;
        }))
        ADD_FAILURE() << "the FTP server did not start (python3-pyftpdlib): " << ftp.process->stderr_text();
    return ftp;
}

}  // namespace kt
