// Report texts here are a fixed interface: change no byte of their output.
// photofraction: the photopeak fraction of one spectrum.
#include "messages.h"
#include "options.h"
#include "photofrac.h"

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: photofraction -spectrum specname -limit lim1 lim2...");
    peak();
    return normalend();
}
