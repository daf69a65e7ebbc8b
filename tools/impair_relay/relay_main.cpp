// impair_relay: forwards UDP from a listen address to a target with impairments.
// See Usage() for the options. Runs until interrupted and prints its counters.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "ImpairRelay.h"
#include "option_values.h"

namespace {

const char* const kTool = "impair_relay";

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is
// one, so the handler just sets this and main does the rest.
volatile sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

void Usage(FILE* out)
{
    fprintf(out,
            "usage: impair_relay --listen IP:PORT --target IP:PORT [options]\n"
            "Forwards UDP datagrams from the listen address to the target and the answers back,\n"
            "each client address through its own upstream socket, with seeded impairments.\n"
            "Runs until SIGINT or SIGTERM, then prints its counters. Addresses are numeric IPv4.\n"
            "  --listen IP:PORT     where clients send (PORT 0..65535, 0: a free port; default 127.0.0.1:0)\n"
            "  --target IP:PORT     where datagrams go (PORT 1..65535; required)\n"
            "  --seed N             seed of the random impairments, 0..2^64-1 (1)\n"
            "  --loss P             drop each datagram with probability P, 0..1 (0)\n"
            "  --burst S,E,L        loss bursts: chance S per datagram to enter one, E to leave it,\n"
            "                       drop probability L inside it; each 0..1 (0,1,1)\n"
            "  --delay MS           delay every datagram MS milliseconds, 0..600000 (0)\n"
            "  --jitter MS          extra delay, uniform 0..MS milliseconds, 0..600000 (0)\n"
            "  --reorder P,MS       hold a datagram back MS more milliseconds with probability P\n"
            "                       (P 0..1, MS 0..600000; 0,0)\n"
            "  --dup P              send a datagram twice with probability P, 0..1 (0)\n"
            "  --drop N[,N...]      always drop these datagrams (1-based numbers, 1..2^63-1)\n"
            "  --down-loss, --down-burst, --down-delay, --down-jitter, --down-reorder, --down-dup,\n"
            "  --down-drop          the same for the answers (target to client); the options\n"
            "                       without down- act on the datagrams to the target\n"
            "  -h, --help           this text\n");
}

// "IP:PORT" with a numeric IPv4 address and a port in minPort..65535.
bool HostPort(const std::string& option, const std::string& s, long long minPort, std::string* host, uint16_t* port)
{
    // Splits at the last colon, so whatever stands before it must pass as an IPv4 address on its
    // own.
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return opt::Refuse(kTool, option, "'" + s + "' is not IP:PORT");
    if (!opt::Ipv4(kTool, option, s.substr(0, colon))) return false;
    // minPort is 0 for the listen side, where the system may choose, and 1 for the target, which
    // needs a real port.
    if (!opt::IntegerAs(kTool, option + " port", s.substr(colon + 1), minPort, 65535, port)) return false;
    *host = s.substr(0, colon);
    return true;
}

// Comma-separated parts, exactly n of them.
bool Parts(const std::string& option, const std::string& val, size_t n, std::vector<std::string>* out)
{
    std::stringstream in(val);
    std::string item;
    out->clear();
    while (std::getline(in, item, ',')) out->push_back(item);
    // getline yields no item after a final comma, so "0.1,5," splits into two parts and only the
    // last test catches it. The empty test also keeps back() from being called on an empty string.
    if (out->size() != n || val.empty() || val.back() == ',')
        return opt::Refuse(kTool, option, "'" + val + "' needs " + std::to_string(n) + " comma-separated values");
    return true;
}

bool Probability(const std::string& option, const std::string& text, double* out)
{
    return opt::Real(kTool, option, text, 0, 1, out);
}

// The ceiling keeps Admit's 32-bit sum far from overflow: delay, jitter and reorder at their
// maximum add up to 1800000.
bool Millis(const std::string& option, const std::string& text, uint32_t* out)
{
    return opt::IntegerAs(kTool, option, text, 0, 600000, out);
}

// Serves both directions: key is the bare name that selects the field, while option is the text as
// typed, used in messages. A list that fails midway may leave earlier fields set, which does no
// harm because main exits on false.
bool Apply(impair::Impairment* imp, const std::string& option, const std::string& key, const std::string& val)
{
    std::vector<std::string> p;
    if (key == "loss") return Probability(option, val, &imp->dLoss);
    if (key == "burst")
        return Parts(option, val, 3, &p) && Probability(option, p[0], &imp->dBurstStart) &&
               Probability(option, p[1], &imp->dBurstEnd) && Probability(option, p[2], &imp->dBurstLoss);
    if (key == "delay") return Millis(option, val, &imp->dwDelayMs);
    if (key == "jitter") return Millis(option, val, &imp->dwJitterMs);
    if (key == "reorder")
        return Parts(option, val, 2, &p) && Probability(option, p[0], &imp->dReorder) &&
               Millis(option, p[1], &imp->dwReorderMs);
    if (key == "dup") return Probability(option, val, &imp->dDuplicate);
    // Numbers add up over repeated options, and the set merges duplicates: "3,5" followed by "5,8"
    // drops 3, 5 and 8. The other impairments are overwritten by the later option.
    if (key == "drop") {
        std::stringstream in(val);
        std::string item;
        while (std::getline(in, item, ',')) {
            long long n = 0;
            if (!opt::Integer(kTool, option, item, 1, 0x7FFFFFFFFFFFFFFFLL, &n)) return false;
            imp->setDropIndex.insert(static_cast<uint64_t>(n));
        }
        // An empty value never enters the loop and a final comma goes unnoticed by it, so both are
        // refused here.
        if (val.empty() || val.back() == ',') return opt::Refuse(kTool, option, "'" + val + "' is not N[,N...]");
        return true;
    }
    // Also reached by names that have no per-direction form, such as --down-seed, which arrives
    // here as "seed".
    return opt::Refuse(kTool, option, "unknown option (see --help)");
}

// Parsed with strtoull because the upper half of the 64-bit range does not fit the long long that
// opt::Integer fills.
bool Seed(const std::string& val, uint64_t* out)
{
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(val.c_str(), &end, 10);
    // The first character must be a digit because strtoull also takes blanks and signs, and would
    // turn "-1" into 2^64-1. The *end test refuses trailing text such as "12x".
    if (val.empty() || val[0] < '0' || val[0] > '9' || *end != '\0' || errno == ERANGE)
        return opt::Refuse(kTool, "--seed", "'" + val + "' is not a whole number (0..2^64-1)");
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    impair::RelayConfig cfg;
    bool bTarget = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Help ends the program at once, so options after it are not looked at.
        if (option == "-h" || option == "--help") {
            Usage(stdout);
            return 0;
        }
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (option.rfind("--", 0) != 0) {
            opt::Refuse(kTool, option, "not an option (see --help)");
            return 2;
        }
        // An argument that begins with "--" counts as the next option, so "--loss --dup 0.1"
        // reports a missing value. A single dash gets through and is left to the value's own
        // parser.
        if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
            opt::Refuse(kTool, option, "needs a value");
            return 2;
        }
        // Advancing i here consumes the value, so the loop goes on with the next option.
        const std::string val = argv[++i];
        const std::string key = option.substr(2);
        bool ok;
        if (key == "listen") {
            ok = HostPort(option, val, 0, &cfg.strListenIP, &cfg.wListenPort);
        } else if (key == "target") {
            ok = bTarget = HostPort(option, val, 1, &cfg.strTargetIP, &cfg.wTargetPort);
        } else if (key == "seed") {
            ok = Seed(val, &cfg.ullSeed);
        } else if (key.rfind("down-", 0) == 0) {
            // Removes the five characters of "down-", so "down-loss" reaches Apply as "loss",
            // while messages still show the full option.
            ok = Apply(&cfg.down, option, key.substr(5), val);
        } else {
            ok = Apply(&cfg.up, option, key, val);
        }
        if (!ok) return 2;
    }
    // The default target port is 0, which is nowhere to send to, so an explicit target is
    // demanded.
    if (!bTarget) {
        opt::Refuse(kTool, "--target", "required (see --help)");
        return 2;
    }
    impair::Relay relay(cfg);
    if (!relay.Start()) {
        // Saved first, since building the strings below could change errno.
        const int err = errno;
        const std::string where = cfg.strListenIP + ":" + std::to_string(cfg.wListenPort);
        opt::Refuse(kTool, "--listen",
                    err == EADDRINUSE ? where + ": address in use (" + strerror(err) + ")"
                                      : where + ": cannot bind: " + strerror(err));
        return 2;
    }
    // Installed before the line with the port is printed, so a script that waits for that line can
    // already stop the program cleanly.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    printf("impair_relay: %s:%u -> %s:%u\n", cfg.strListenIP.c_str(), relay.Port(), cfg.strTargetIP.c_str(),
           cfg.wTargetPort);
    // Output to a pipe or file is buffered in blocks, so without the flush a waiting reader would
    // not see the chosen port until exit.
    fflush(stdout);
    while (!g_bStop) usleep(100000);
    // Taken while the relay still runs, because its counters are gone after Stop. Datagrams still
    // waiting out their delay appear as in, but not yet as out.
    const impair::RelayStats s = relay.Stats();
    printf("up: in %llu out %llu dropped %llu; down: in %llu out %llu dropped %llu\n", (unsigned long long)s.ullUpIn,
           (unsigned long long)s.ullUpOut, (unsigned long long)s.ullUpDropped, (unsigned long long)s.ullDownIn,
           (unsigned long long)s.ullDownOut, (unsigned long long)s.ullDownDropped);
    // Leaving main destroys relay, which stops the thread and closes the sockets.
    return 0;
}
