// The program as the frame runs it: its template, its handlers, the skin
// engine deployment at start-up and the binding it holds for the whole run.
#pragma once

#include "app/frame.h"
#include "skin/binding.h"
#include "skin/skin_loader.h"

namespace kada {

// The skin engine binding and the skin loader over it; lives as long as the
// run, and its library is let go in the shutdown.
struct Skinning {
    Skinning();
    skin::EngineBinding engine;
    skin::SkinLoader loader;
};

// Fills in everything the real program runs with.
void set_up_program(Program& program, Skinning& skinning);

}  // namespace kada
