// The end-to-end baseline: a program of the suite that takes its arguments,
// connects to the experiment and ends, doing nothing else. Whatever a real
// program costs beyond this is its own work.
#include "messages.h"
#include "options.h"
#include "zelk.h"

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: noop");
    int status = 0;
    sexpt(status);
    if (status != 0) crash("can't connect to experiment");
    return normalend();
}
