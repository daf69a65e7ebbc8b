// device_sim: an MQTT 3.1.1 device (or many) for the alarm server and any
// other broker. See Usage() for the options.
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "option_values.h"
#include "sim_options.h"

namespace sim {

// Starts false and becomes true in OnSignal when SIGINT or SIGTERM arrives. It is atomic because a
// signal can interrupt whichever thread is running at that moment.
std::atomic<bool> g_stop{false};

double NowSeconds() { return static_cast<double>(NowMicros()) / 1e6; }

// Microseconds on the steady clock. Its starting point is unspecified, so only differences between
// two readings mean something, but a change of the wall clock cannot bend a latency or a deadline.
uint64_t NowMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Picks the key for one device. A key given on the command line wins over the key file, and
// without a key file o.key is used as it stands. The file is loaded again on each call. False
// means only that the file could not be loaded; a device that is not listed in it is still a
// success.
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
    // A device without a line gets a default key, which overwrites the copy of o.key made above.
    // As the usage text says, such a device sends its payloads unencrypted.
    if (!FindKey(lines, deviceId, key)) key = DeviceKey{};
    return true;
}

std::string JsonEscape(const std::string& s)
{
    std::string o;
    o.reserve(s.size() + 8);
    // The unsigned type matters: as a signed char, a byte such as 0xE9 would be negative and would
    // reach snprintf as a sign-extended value with too many digits.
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

// The ranges and defaults in this text are plain words that nothing ties to the code. When a limit
// in main changes, change it here too.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: device_sim [once|load] [options]\n"
                 "  --host H --port P          broker address: numeric IPv4 or IPv6, port 1..65535 (127.0.0.1:7660)\n"
                 "  --id ID                    client identifier; in load mode the prefix of ID0..ID(N-1)\n"
                 "  --user NAME --password PW  user name (default: the identifier) and optional password\n"
                 "  --keepalive S              CONNECT keep alive, 1..65535 (60)\n"
                 "  --keys FILE                key file (DEVICE-ID aes|sm4|raw KEY-HEX IV-HEX|-); a device\n"
                 "                             without a line sends its payloads unencrypted\n"
                 "  --cipher aes|sm4|raw|none --key HEX --iv HEX   the key given directly\n"
                 "  --nodelay 0|1              TCP_NODELAY on the device sockets (1)\n"
                 " once: one connection, every fixture of the manifest, checks PUBACK and answers\n"
                 "  --fixtures DIR             directory with manifest.txt (FILE TOPIC http|durno|none)\n"
                 "  --only A,B                 only these fixtures   --topic T  another topic ({id} allowed)\n"
                 "  --qos 0|1|2                (1)   --answer-timeout MS, 1..3600000 (5000)\n"
                 "  --expect-close             the broker should end the connection (a device without a key)\n"
                 " load: many connections\n"
                 "  --connections N (1..1000000, 100) --threads T (0..1024, 0: up to 4)\n"
                 "  --payload FILE (not empty) --payload-topic T (alarm/{id}/5000/19715)\n"
                 "  --duration S (above 0, 10) | --count K per connection (0..2^62, 0: the duration)\n"
                 "  --rate R per second (0 or more, 0: ack-paced)\n"
                 "  --inflight W per connection (1..65535, 1)   --max-inflight M over all (0..2^62, 0: none)\n"
                 "  --unique                   a distinct payload per publish (the payload's SIMSEQ-0000000000000000\n"
                 "                             marker is replaced); the checksum sums FNV-1a of each\n"
                 "  --idle S                   connect, then stay idle S seconds (0 or more; 0: until SIGINT/SIGTERM)\n"
                 "  --ping S (above 0, 15) --connect-window C (1..1000000, 256) --source-ips K (1..254, 1)\n"
                 "  --drain S (0 or more, 10)\n"
                 "  --ready-file PATH          written (with the connected count) once every connection is up\n"
                 "Bad options are refused with exit status 2.\n");
}

// Does nothing but store the flag, because very little else is allowed inside a signal handler.
void OnSignal(int) { sim::g_stop = true; }

// A file that can be read (and, when asked, is not empty); otherwise says which and why.
bool ReadableFile(const char* option, const std::string& path, bool needContent)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return opt::Refuse("device_sim", option, path + ": " + std::strerror(errno));
    // One read is enough to tell an empty file from one with content. A read that fails also
    // yields EOF and so counts as empty.
    const bool empty = std::fgetc(f) == EOF;
    std::fclose(f);
    if (needContent && empty) return opt::Refuse("device_sim", option, path + ": the file is empty");
    return true;
}

// Empty items are dropped, so "a,,b," gives a and b. Spaces are kept as part of a name.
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
    constexpr const char* kTool = "device_sim";
    // Upper limit of --count and --max-inflight. The LL suffix is needed because shifting a plain
    // int by 62 would be undefined.
    constexpr long long kBig = 1LL << 62;
    // Upper limit of the options given in seconds, and also of --rate. A time of 1e9 seconds is
    // 1e15 microseconds, which still fits easily in 64 bits.
    constexpr double kSeconds = 1e9;
    sim::Options o;
    std::string cipher, key, iv;
    int i = 1;
    // The mode is optional, but it has to be the first argument. If the first argument starts with
    // a dash, the default in o.mode stays and parsing begins with that argument.
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    if (o.mode != "once" && o.mode != "load") {
        opt::Refuse(kTool, o.mode, "not a mode (once or load)");
        return 2;
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        }
        const bool flag = a == "--expect-close" || a == "--unique";
        // A following word that starts with two dashes is taken as the next option, so "--host
        // --port 1" reports that --host needs a value. A single dash passes: "--iv -" depends on
        // it, and "--port -5" gets as far as the range check.
        if (!flag && (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) && a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "device_sim: %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string v = flag || i + 1 >= argc ? std::string() : argv[i + 1];
        bool ok = true;
        // Numbers and the host are checked as they are read, while names and paths are stored
        // unchecked. The comma expression for --host stores the value only after the check has
        // passed and then yields true. A repeated option overwrites the earlier value. The cipher,
        // key and IV are only collected here, because they may come in any order and depend on
        // each other.
        if (a == "--host")
            ok = opt::IpAddress(kTool, a, v) && (o.host = v, true);
        else if (a == "--port")
            ok = opt::IntegerAs(kTool, a, v, 1, 65535, &o.port);
        else if (a == "--id")
            o.id = v;
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--keepalive")
            ok = opt::IntegerAs(kTool, a, v, 1, 65535, &o.keepAlive);
        else if (a == "--keys")
            o.keyFile = v;
        else if (a == "--cipher")
            cipher = v;
        else if (a == "--key")
            key = v;
        else if (a == "--iv")
            iv = v;
        else if (a == "--nodelay")
            ok = opt::IntegerAs(kTool, a, v, 0, 1, &o.nodelay);
        else if (a == "--fixtures")
            o.fixtures = v;
        else if (a == "--only")
            o.only = SplitComma(v);
        else if (a == "--topic")
            o.topic = v;
        else if (a == "--qos")
            ok = opt::IntegerAs(kTool, a, v, 0, 2, &o.qos);
        else if (a == "--answer-timeout")
            ok = opt::IntegerAs(kTool, a, v, 1, 3600000, &o.answerTimeoutMs);
        else if (a == "--expect-close")
            o.expectClose = true;
        else if (a == "--connections")
            ok = opt::IntegerAs(kTool, a, v, 1, 1000000, &o.connections);
        else if (a == "--threads")
            ok = opt::IntegerAs(kTool, a, v, 0, 1024, &o.threads);
        else if (a == "--payload")
            o.payloadFile = v;
        else if (a == "--payload-topic")
            o.payloadTopic = v;
        else if (a == "--duration")
            ok = opt::Real(kTool, a, v, 1e-3, kSeconds, &o.duration);
        else if (a == "--count")
            ok = opt::IntegerAs(kTool, a, v, 0, kBig, &o.countPerConnection);
        else if (a == "--rate")
            ok = opt::Real(kTool, a, v, 0, kSeconds, &o.rate);
        else if (a == "--inflight")
            ok = opt::IntegerAs(kTool, a, v, 1, 65535, &o.inflight);
        else if (a == "--max-inflight")
            ok = opt::IntegerAs(kTool, a, v, 0, kBig, &o.maxInflight);
        else if (a == "--connect-window")
            ok = opt::IntegerAs(kTool, a, v, 1, 1000000, &o.connectWindow);
        else if (a == "--idle")
            ok = opt::Real(kTool, a, v, 0, kSeconds, &o.idle);
        else if (a == "--ping")
            ok = opt::Real(kTool, a, v, 1e-3, kSeconds, &o.ping);
        else if (a == "--unique")
            o.unique = true;
        else if (a == "--source-ips")
            ok = opt::IntegerAs(kTool, a, v, 1, 254, &o.sourceIps);
        else if (a == "--drain")
            ok = opt::Real(kTool, a, v, 0, kSeconds, &o.drain);
        else if (a == "--ready-file")
            o.readyFile = v;
        else {
            opt::Refuse(kTool, a, "unknown option (see --help)");
            return 2;
        }
        if (!ok) return 2;
        // Steps over the value just used; the loop's own increment then moves to the next option.
        // The flags --expect-close and --unique have no value to skip.
        if (!flag) ++i;
    }
    // Runs after the loop so that the order of --cipher, --key and --iv does not matter. With
    // --key alone the cipher is aes.
    if (!cipher.empty() || !key.empty()) {
        if (!sim::ParseCipher(cipher.empty() ? "aes" : cipher, o.key)) {
            opt::Refuse(kTool, "--cipher", "'" + cipher + "' is not aes, sm4, raw or none");
            return 2;
        }
        // The key is 16 bytes, hence 32 hexadecimal digits. With the cipher none, --key is not
        // looked at.
        if (o.key.cipher != sim::Cipher::None && !sim::ParseHex(key, o.key.key, 16)) {
            opt::Refuse(kTool, "--key", "needs 32 hexadecimal digits");
            return 2;
        }
        // Without --iv, or with a dash, o.key.iv keeps the value it already has.
        if (!iv.empty() && iv != "-" && !sim::ParseHex(iv, o.key.iv, 16)) {
            opt::Refuse(kTool, "--iv", "needs 32 hexadecimal digits (or -)");
            return 2;
        }
        // Also set for "--cipher none", so that ResolveKey then skips the key file and uses the
        // given setting for the device.
        o.keyGiven = true;
    }
    // An empty key file is accepted, since it only means that no device has a line. The check
    // comes before any connection is made, so a wrong path ends with status 2.
    if (!o.keyFile.empty() && !ReadableFile("--keys", o.keyFile, false)) return 2;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a connection the broker has closed should fail with an error that can be
    // reported, not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (o.mode == "once") {
        // With --expect-close RunOnce publishes nothing, so the fixtures are not needed.
        if (o.fixtures.empty() && !o.expectClose) {
            opt::Refuse(kTool, "--fixtures", "once mode needs --fixtures DIR");
            return 2;
        }
        return sim::RunOnce(o);
    }
    // The parser refuses a negative --idle, so a negative value here means the option was not
    // given. Only then does load mode publish and need a payload; "--idle 0" is a valid idle run.
    if (o.idle < 0) {
        if (o.payloadFile.empty()) {
            opt::Refuse(kTool, "--payload", "load mode needs --payload FILE (or --idle S)");
            return 2;
        }
        if (!ReadableFile("--payload", o.payloadFile, true)) return 2;
    }
    return sim::RunLoad(o);
}
