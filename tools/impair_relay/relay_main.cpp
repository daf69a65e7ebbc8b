// impair_relay: forwards UDP from a listen address to a target with impairments.
//   impair_relay --listen 127.0.0.1:9000 --target 127.0.0.1:9001 [--seed N]
//                [--loss P] [--burst START,END,LOSS] [--delay MS] [--jitter MS]
//                [--reorder P,MS] [--dup P] [--drop N[,N...]] [--down-...]
// Options without "down-" act on the client-to-target direction; each has a
// --down- twin for the answers. Runs until interrupted and prints its counters.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "ImpairRelay.h"

namespace {

volatile sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

bool SplitHostPort(const std::string& s, std::string* host, uint16_t* port)
{
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    *host = s.substr(0, colon);
    *port = (uint16_t)atoi(s.c_str() + colon + 1);
    return true;
}

bool Apply(impair::Impairment* imp, const std::string& key, const std::string& val)
{
    std::istringstream in(val);
    char comma = 0;
    if (key == "loss") return (bool)(in >> imp->dLoss);
    if (key == "burst") return (bool)(in >> imp->dBurstStart >> comma >> imp->dBurstEnd >> comma >> imp->dBurstLoss);
    if (key == "delay") return (bool)(in >> imp->dwDelayMs);
    if (key == "jitter") return (bool)(in >> imp->dwJitterMs);
    if (key == "reorder") return (bool)(in >> imp->dReorder >> comma >> imp->dwReorderMs);
    if (key == "dup") return (bool)(in >> imp->dDuplicate);
    if (key == "drop") {
        std::string item;
        while (std::getline(in, item, ',')) imp->setDropIndex.insert(strtoull(item.c_str(), nullptr, 10));
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    impair::RelayConfig cfg;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const std::string val = argv[i + 1];
        if (key.rfind("--", 0) != 0) goto usage;
        key = key.substr(2);
        if (key == "listen") {
            if (!SplitHostPort(val, &cfg.strListenIP, &cfg.wListenPort)) goto usage;
        } else if (key == "target") {
            if (!SplitHostPort(val, &cfg.strTargetIP, &cfg.wTargetPort)) goto usage;
        } else if (key == "seed") {
            cfg.ullSeed = strtoull(val.c_str(), nullptr, 10);
        } else if (key.rfind("down-", 0) == 0) {
            if (!Apply(&cfg.down, key.substr(5), val)) goto usage;
        } else if (!Apply(&cfg.up, key, val)) {
            goto usage;
        }
    }
    if (cfg.wTargetPort == 0) goto usage;
    {
        impair::Relay relay(cfg);
        if (!relay.Start()) {
            fprintf(stderr, "impair_relay: cannot bind %s:%u\n", cfg.strListenIP.c_str(), cfg.wListenPort);
            return 1;
        }
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        printf("impair_relay: %s:%u -> %s:%u\n", cfg.strListenIP.c_str(), relay.Port(), cfg.strTargetIP.c_str(),
               cfg.wTargetPort);
        fflush(stdout);
        while (!g_bStop) usleep(100000);
        const impair::RelayStats s = relay.Stats();
        printf("up: in %llu out %llu dropped %llu; down: in %llu out %llu dropped %llu\n",
               (unsigned long long)s.ullUpIn, (unsigned long long)s.ullUpOut, (unsigned long long)s.ullUpDropped,
               (unsigned long long)s.ullDownIn, (unsigned long long)s.ullDownOut, (unsigned long long)s.ullDownDropped);
    }
    return 0;
usage:
    fprintf(stderr,
            "usage: impair_relay --listen IP:PORT --target IP:PORT [--seed N] [--loss P] [--burst S,E,L]\n"
            "       [--delay MS] [--jitter MS] [--reorder P,MS] [--dup P] [--drop N,...] [--down-<same>]\n");
    return 2;
}
