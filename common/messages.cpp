// Report texts here are a fixed interface: change no byte of their output.
#include "messages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "options.h"
#include "zelk.h"

namespace {
std::string g_usageline;
int g_crashstatus = 8;
bool g_frontend = false;
std::string g_prog;
std::string g_usageformat;

void line(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

[[noreturn]] void stop(int status) {
    std::fflush(stdout);
    std::exit(status);
}
}  // namespace

void startprocess() { std::signal(SIGXFSZ, SIG_IGN); }

void setprogram(std::string_view usageline, int crashstatus) {
    g_usageline = usageline;
    g_crashstatus = crashstatus;
    g_frontend = false;
    // Operands past the last addressable position would be dropped unseen.
    if (!argsfit()) crash("too many arguments (at most " + std::to_string(maxargs) + ")");
}

void setfrontend(const char* argv0, std::string_view usageformat) {
    g_prog = argv0 ? argv0 : "";
    g_usageformat = usageformat;
    g_frontend = true;
    g_crashstatus = 8;
}

void crash(std::string_view msg) {
    line(msg);
    stop(g_crashstatus);
}

void usage(std::string_view msg) {
    // cusage does not return, so the lines below serve the program side only.
    if (g_frontend) fe::cusage(msg.data(), static_cast<int>(msg.size()));
    line(msg);
    line(g_usageline);
    stop(8);
}

void sabend(int status) {
    char text[128];
    // len goes in as the buffer's size and is then used as the text's length.
    int len = sizeof text;
    serror(text, len);
    line(std::string_view(text, static_cast<std::size_t>(len)));
    stop(status);
}

void sabend(std::string_view msg) {
    char text[128];
    int len = sizeof text;
    serror(text, len);
    std::string out(msg.substr(0, 128));
    // The store's text thus begins at column 129, however short the message.
    out.resize(128, ' ');
    out.append(text, static_cast<std::size_t>(len));
    line(out);
    stop(8);
}

namespace fe {
const char* prog() { return g_prog.c_str(); }

void usage(std::string_view msg) { cusage(msg.data(), static_cast<int>(msg.size())); }

void cusage(const char* msg, int len) {
    // A negative length writes nothing; converted to size_t it would be huge.
    std::fwrite(msg, 1, static_cast<std::size_t>(len > 0 ? len : 0), stdout);
    std::fputc('\n', stdout);
    // The usage format holds one "%s" for the invoked name; it is replaced
    // here rather than handed to printf, so a name holding "%" is printed as is.
    std::string u = g_usageformat;
    if (auto at = u.find("%s"); at != std::string::npos) u.replace(at, 2, g_prog);
    std::fwrite(u.data(), 1, u.size(), stdout);
    stop(8);
}

void crash(std::string_view msg) {
    std::string out = g_prog + " exiting:\t";
    out.append(msg);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    stop(8);
}
}  // namespace fe

int normalend() {
    // The flush shows whether the remaining output could be written, and ferror remembers a write
    // that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 8;
    return 0;
}
