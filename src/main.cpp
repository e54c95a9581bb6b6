#include "front/front.h"
#include "platform/failures.h"
#include "platform/os2.h"

#include <new>

int main(int argc, char **argv)
{
    try {
        sweep_main(argc, argv);
    } catch (const std::bad_alloc &) {
        // The run cannot go on without memory: it ends as any failure ends
        // it, with what it printed written and the terminal restored.
        say_out_of_memory("cannot go on");
        end_run(1);
    }
}
