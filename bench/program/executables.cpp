// The subjects' executables: where they are, and their sizes.
#include "executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common.h"
#include "harness/harness.h"

namespace kb {

std::optional<long> file_size(const std::string& path) {
    struct stat st {};
    // An empty path, as find_in_path gives for a name it cannot find, or a failing stat gives no
    // size.
    if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long>(st.st_size);
}

std::optional<long> stripped_size(const std::string& path) {
    kt::TempDir dir;
    std::string out = dir.file("stripped");
    // strip writes its copy into the temporary directory, so the subject's own file is left as it
    // is; any exit status other than 0 gives no size.
    kt::Process strip(nullptr, "strip", {"-o", out, path});
    if (strip.wait_exit(30s) != 0) return std::nullopt;
    return file_size(out);
}

std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    // With PATH unset, the shell's usual /usr/bin:/bin is searched.
    std::istringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    // Empty when no directory holds an executable file of that name.
    return {};
}

}  // namespace kb
