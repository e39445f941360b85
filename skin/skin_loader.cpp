// The skin loader: a skin number or path turned into a skin file handed to
// the engine.
#include "skin/skin_loader.h"

#include "platform/paths.h"
#include "platform/trace.h"
#include "skin/catalogue.h"

namespace kada::skin {

SkinLoader::SkinLoader(SkinEngine& engine, SkinPayloads payloads, std::function<std::string()> temp_directory)
    : engine_(engine),
      payloads_(std::move(payloads)),
      temp_directory_(temp_directory ? std::move(temp_directory) : std::function<std::string()>(platform::temp_directory)) {}

void SkinLoader::load(ByValue<std::int32_t> number, InOut<std::string> path, InOut<std::string> engine_argument) const {
    if (!engine_argument.given) engine_argument.value.clear();
    // A path the caller already has wins over the number, as long as
    // something stands there.
    if (path.value.empty() || !platform::exists(path.value)) {
        std::int32_t n = clamp_skin_number(number.value);
        // No folder of the user's own: nothing is written anywhere, and the
        // engine, given no file, leaves the default look.
        std::string folder = temp_directory_();
        path.value = folder.empty() ? std::string() : skin_file_path(folder, n);
        if (!path.value.empty() && !platform::exists(path.value)) {
            std::span<const unsigned char> payload = payloads_ ? payloads_(n) : std::span<const unsigned char>{};
            // Whether it was written is not looked at: the engine is called
            // either way and refuses what it cannot read.
            (void)platform::write_if_absent(path.value, payload.data(), payload.size());
        }
    }
    platform::TraceTimer timer("skin");
    (void)engine_.attach_ex(path.value.c_str(), engine_argument.value.c_str());
}

void load_startup_skin(const SkinLoader& loader) {
    std::string path, argument;
    loader.load({24, true}, {path, false}, {argument, false});
}

}  // namespace kada::skin
