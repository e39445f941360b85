#include "app/frame.h"
#include "app/program.h"

int main() {
    kada::Skinning skinning;
    kada::Program program;
    kada::set_up_program(program, skinning);
    return kada::run_program(program);
}
