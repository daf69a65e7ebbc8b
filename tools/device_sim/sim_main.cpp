// device_sim: an MQTT 3.1.1 device (or many) for the alarm server and any
// other broker. See Usage() for the options.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim_options.h"

namespace sim {

std::atomic<bool> g_stop{false};

double NowSeconds() { return static_cast<double>(NowMicros()) / 1e6; }

uint64_t NowMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool ResolveKey(const Options& o, const std::string& deviceId, DeviceKey& key)
{
    key = o.key;
    if (o.keyGiven || o.keyFile.empty()) return true;
    std::vector<KeyLine> lines;
    std::string err;
    if (!LoadKeyFile(o.keyFile, lines, &err)) {
        std::fprintf(stderr, "device_sim: %s\n", err.c_str());
        return false;
    }
    if (!FindKey(lines, deviceId, key)) key = DeviceKey{};
    return true;
}

std::string JsonEscape(const std::string& s)
{
    std::string o;
    o.reserve(s.size() + 8);
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char b[8];
                std::snprintf(b, sizeof(b), "\\u%04x", c);
                o += b;
            } else {
                o += static_cast<char>(c);
            }
        }
    }
    return o;
}

}  // namespace sim

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: device_sim [once|load] [options]\n"
                 "  --host H --port P          broker address (127.0.0.1:7660)\n"
                 "  --id ID                    client identifier; in load mode the prefix of ID0..ID(N-1)\n"
                 "  --user NAME --password PW  user name (default: the identifier) and optional password\n"
                 "  --keepalive S              CONNECT keep alive, 5..600 (60)\n"
                 "  --keys FILE                key file (DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-); a device\n"
                 "                             without a line sends its payloads unencrypted\n"
                 "  --cipher aes|sm4|raw|none --key HEX --iv HEX   the key given directly\n"
                 "  --nodelay 0|1              TCP_NODELAY on the device sockets (1)\n"
                 " once: one connection, every fixture of the manifest, checks PUBACK and answers\n"
                 "  --fixtures DIR             directory with manifest.txt (FILE TOPIC http|durno|none)\n"
                 "  --only A,B                 only these fixtures   --topic T  another topic ({id} allowed)\n"
                 "  --qos 0|1|2                (1)   --answer-timeout MS (5000)\n"
                 "  --expect-close             the broker should end the connection (a device without a key)\n"
                 " load: many connections\n"
                 "  --connections N --threads T --payload FILE --payload-topic T (alarm/{id}/5000/19715)\n"
                 "  --duration S (10) | --count K per connection    --rate R per second (0: ack-paced)\n"
                 "  --inflight W per connection (1)   --max-inflight M over all (0: none)\n"
                 "  --unique                   a distinct payload per publish (the payload's SIMSEQ-0000000000000000\n"
                 "                             marker is replaced); the checksum sums FNV-1a of each\n"
                 "  --idle S                   connect, then stay idle S seconds (0: until SIGINT/SIGTERM)\n"
                 "  --ping S (15) --connect-window C (256) --source-ips K (1) --drain S (10)\n"
                 "  --ready-file PATH          written (with the connected count) once every connection is up\n");
}

void OnSignal(int) { sim::g_stop = true; }

std::vector<std::string> SplitComma(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::Options o;
    std::string cipher, key, iv;
    int i = 1;
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "device_sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host")
            o.host = val();
        else if (a == "--port")
            o.port = std::atoi(val().c_str());
        else if (a == "--id")
            o.id = val();
        else if (a == "--user")
            o.user = val();
        else if (a == "--password")
            o.password = val();
        else if (a == "--keepalive")
            o.keepAlive = std::atoi(val().c_str());
        else if (a == "--keys")
            o.keyFile = val();
        else if (a == "--cipher")
            cipher = val();
        else if (a == "--key")
            key = val();
        else if (a == "--iv")
            iv = val();
        else if (a == "--nodelay")
            o.nodelay = std::atoi(val().c_str());
        else if (a == "--fixtures")
            o.fixtures = val();
        else if (a == "--only")
            o.only = SplitComma(val());
        else if (a == "--topic")
            o.topic = val();
        else if (a == "--qos")
            o.qos = std::atoi(val().c_str());
        else if (a == "--answer-timeout")
            o.answerTimeoutMs = std::atoi(val().c_str());
        else if (a == "--expect-close")
            o.expectClose = true;
        else if (a == "--connections")
            o.connections = std::atoi(val().c_str());
        else if (a == "--threads")
            o.threads = std::atoi(val().c_str());
        else if (a == "--payload")
            o.payloadFile = val();
        else if (a == "--payload-topic")
            o.payloadTopic = val();
        else if (a == "--duration")
            o.duration = std::atof(val().c_str());
        else if (a == "--count")
            o.countPerConnection = std::atol(val().c_str());
        else if (a == "--rate")
            o.rate = std::atof(val().c_str());
        else if (a == "--inflight")
            o.inflight = std::atoi(val().c_str());
        else if (a == "--max-inflight")
            o.maxInflight = std::atol(val().c_str());
        else if (a == "--connect-window")
            o.connectWindow = std::atoi(val().c_str());
        else if (a == "--idle")
            o.idle = std::atof(val().c_str());
        else if (a == "--ping")
            o.ping = std::atof(val().c_str());
        else if (a == "--unique")
            o.unique = true;
        else if (a == "--source-ips")
            o.sourceIps = std::atoi(val().c_str());
        else if (a == "--drain")
            o.drain = std::atof(val().c_str());
        else if (a == "--ready-file")
            o.readyFile = val();
        else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "device_sim: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    if (!cipher.empty() || !key.empty()) {
        if (!sim::ParseCipher(cipher.empty() ? "aes" : cipher, o.key) ||
            (o.key.cipher != sim::Cipher::None && !sim::ParseHex(key, o.key.key, 16)) ||
            (!iv.empty() && iv != "-" && !sim::ParseHex(iv, o.key.iv, 16))) {
            std::fprintf(stderr, "device_sim: --cipher aes|sm4|raw|none with --key of 32 and --iv of 32 hex digits\n");
            return 2;
        }
        o.keyGiven = true;
    }
    if (o.keepAlive < 1 || o.keepAlive > 65535 || o.inflight < 1 || o.connections < 1 || o.connectWindow < 1 ||
        o.qos < 0 || o.qos > 2) {
        std::fprintf(stderr, "device_sim: a numeric option is out of range\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (o.mode == "once") {
        if (o.fixtures.empty() && !o.expectClose) {
            std::fprintf(stderr, "device_sim: once mode needs --fixtures DIR\n");
            return 2;
        }
        return sim::RunOnce(o);
    }
    if (o.mode == "load") return sim::RunLoad(o);
    Usage();
    return 2;
}
