// The skin loader: turns a skin number (or a path the caller already has)
// into a skin file on disk and hands it to the skin engine.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kada::skin {

// The engine's one export as the loader sees it. The binding is the real
// one; tests put in a recorder.
class SkinEngine {
public:
    virtual ~SkinEngine() = default;
    virtual int attach_ex(const char* skin_path, const char* engine_argument) = 0;
};

// The skin file the program carries for a number 1..23.
using SkinPayloads = std::function<std::span<const unsigned char>(std::int32_t number)>;

// Parameters travel with a flag saying whether the caller gave them: by
// value, or as the caller's own variable that the callee may replace.
template <class T>
struct ByValue {
    T value;
    bool given = false;
};
template <class T>
struct InOut {
    T& value;
    bool given = false;
};

class SkinLoader {
public:
    // temp_directory gives the folder skin files are written to, ending in
    // '/'; by default the platform's temporary directory. Empty means there
    // is none the user can trust: the engine is then given no file at all.
    SkinLoader(SkinEngine& engine, SkinPayloads payloads, std::function<std::string()> temp_directory = {});

    // The number is used as passed, given or not; the path is the caller's variable and
    // may be replaced; the engine argument becomes the empty text when it
    // was not given. The engine is called on every path through, and
    // nothing that goes wrong on the way is reported.
    void load(ByValue<std::int32_t> number, InOut<std::string> path, InOut<std::string> engine_argument) const;

private:
    SkinEngine& engine_;
    SkinPayloads payloads_;
    std::function<std::string()> temp_directory_;
};

// What the main window asks for when it has been created: skin number 24,
// which lies outside the catalogue and so gives skin 1, with neither path
// nor engine argument.
void load_startup_skin(const SkinLoader& loader);

}  // namespace kada::skin
