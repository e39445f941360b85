// The binding to the skin engine library and its one export.
#include "skin/binding.h"

#include <dlfcn.h>

#include "platform/paths.h"

namespace kada::skin {

// Builds the search list in order, skipping a folder whose lookup gives an empty string, so the
// bare library name is always present and the list never comes out empty.
std::vector<std::string> engine_library_candidates() {
    std::vector<std::string> c;
    std::string dir = platform::program_directory();
    if (!dir.empty()) c.push_back(platform::join(dir, kEngineLibrary));
    c.emplace_back(kEngineLibrary);
    std::string sys = platform::system_directory();
    if (!sys.empty()) c.push_back(platform::join(sys, kEngineLibrary));
    return c;
}

EngineBinding::EngineBinding(MissingExportReport report, std::vector<std::string> candidates)
    : report_(report), candidates_(std::move(candidates)) {}

EngineBinding::~EngineBinding() { unload(); }

// Tries each candidate in turn and keeps the first handle dlopen gives; once the export is found,
// later calls return at once without touching the loader.
bool EngineBinding::resolve() {
    if (entry_) return true;
    if (candidates_.empty()) candidates_ = engine_library_candidates();
    for (const std::string& path : candidates_) {
        // A name without a slash goes through the loader's own search.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) break;
    }
    if (handle_) {
        entry_ = reinterpret_cast<Entry>(dlsym(handle_, std::string(kEngineExport).c_str()));
        // A library without the export is closed again, so loaded() reads false and the next call
        // searches from the start.
        if (!entry_) unload();
    }
    return entry_ != nullptr;
}

int EngineBinding::attach_ex(const char* skin_path, const char* engine_argument) {
    if (!resolve()) {
        if (report_) report_(kEngineLibrary, kEngineExport);
        return -1;
    }
    return entry_(skin_path, engine_argument);
}

// Clearing the entry before dlclose means no pointer into the unmapped library survives, and a
// second call does nothing.
void EngineBinding::unload() {
    entry_ = nullptr;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace kada::skin
