// The program's entry: sets up what it runs with and hands it to the frame.
#include "app/frame.h"
#include "app/program.h"

int main() {
    kada::Skinning skinning;
    kada::Program program;
    kada::set_up_program(program, skinning);
    return kada::run_program(program);
}
