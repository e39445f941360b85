// The session's disk work on a thread of its own.
//
// libtorrent's POSIX back end (chosen so that a full disk is an error and
// not a SIGBUS from a memory map) does every write, hash check and read-back
// on the session's one network thread, opening the file anew for each
// 16 KiB block. While it hashes a piece the thread sends nothing: a seek's
// cancels and new requests waited 3 to 8 ms behind it, and on two cores the
// download and the disk work could not overlap. DiskThread runs that back
// end, unchanged, on a thread of its own: every call of the session becomes
// a job on one queue, run in the order given, so the back end is still used
// from one thread at a time and sees what it saw before. Its answers are
// posted to the session's thread as before.
//
// Writes are copied (the session reuses its receive buffer at once); when
// more than `write_limit` bytes wait, the session is told to stop reading
// from the peer until they are written, as with its own back ends.
#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace kada::torrent {

using DiskBackEnd = std::function<std::unique_ptr<libtorrent::disk_interface>(
    libtorrent::io_context&, libtorrent::settings_interface const&, libtorrent::counters&)>;

inline constexpr std::size_t kDiskWriteLimit = 4 * 1024 * 1024;

// `back_end` on a thread of its own; answers are posted to `ioc`.
std::unique_ptr<libtorrent::disk_interface> make_disk_thread(libtorrent::io_context& ioc,
                                                             libtorrent::settings_interface const& settings,
                                                             libtorrent::counters& counters, DiskBackEnd back_end,
                                                             std::size_t write_limit = kDiskWriteLimit);

// For session_params::disk_io_constructor: the POSIX back end on its thread.
std::unique_ptr<libtorrent::disk_interface> posix_disk_thread_constructor(
    libtorrent::io_context& ioc, libtorrent::settings_interface const& settings, libtorrent::counters& counters);

}  // namespace kada::torrent
