// The binding to the skin engine library: the library and its one export
// are looked up at the first call, kept for the rest of the run and let go
// at shutdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skin/skin_loader.h"

namespace kada::skin {

inline constexpr std::string_view kEngineLibrary = "SkinH_EL.dll";
inline constexpr std::string_view kEngineExport = "SkinH_Attach_Ex";

// Where the library is looked for, in order: the program's own folder, the
// bare name by the dynamic loader's search, then the per-user library
// folder the start-up deployment writes to.
std::vector<std::string> engine_library_candidates();

// Reports that the library or its export cannot be had: in the program the
// frame's fatal report, which never returns. Tests may pass one that does.
using MissingExportReport = void (*)(std::string_view library, std::string_view export_name);

class EngineBinding : public SkinEngine {
public:
    // candidates empty: engine_library_candidates(), taken at the first call.
    explicit EngineBinding(MissingExportReport report, std::vector<std::string> candidates = {});
    ~EngineBinding() override;
    EngineBinding(const EngineBinding&) = delete;
    EngineBinding& operator=(const EngineBinding&) = delete;

    // Loads and resolves on the first call. When the library cannot be
    // loaded or lacks the export, the fatal report is made and the engine
    // is not called (gives -1 should the report return).
    int attach_ex(const char* skin_path, const char* engine_argument) override;

    bool loaded() const { return handle_ != nullptr; }
    void unload();

private:
    bool resolve();

    MissingExportReport report_;
    std::vector<std::string> candidates_;
    void* handle_ = nullptr;
    using Entry = int (*)(const char*, const char*);
    Entry entry_ = nullptr;
};

}  // namespace kada::skin
