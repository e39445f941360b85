// Writing the skin engine library into the per-user library folder at
// start-up.
#include "skin/deploy.h"

#include "platform/paths.h"
#include "platform/trace.h"
#include "skin/binding.h"

namespace kada::skin {

int deploy_engine_library(std::span<const unsigned char> library) {
    platform::TraceTimer timer("deploy");
    std::string path = platform::join(platform::system_directory(), kEngineLibrary);
    if (!platform::exists(path)) (void)platform::write_if_absent(path, library.data(), library.size());
    return 0;
}

}  // namespace kada::skin
