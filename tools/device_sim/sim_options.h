// Command-line settings of the device simulator and the two modes it runs.
#ifndef DEVICE_SIM_SIM_OPTIONS_H
#define DEVICE_SIM_SIM_OPTIONS_H

#include <atomic>
#include <string>
#include <vector>

#include "device_keys.h"

namespace sim {

struct Options {
    std::string mode = "once";  // once | load
    std::string host = "127.0.0.1";
    int port = 7660;
    std::string id = "sim-device-01";  // load mode: the prefix of PREFIX0..PREFIX(N-1)
    std::string user;                  // default: the client identifier
    std::string password;
    int keepAlive = 60;
    std::string keyFile;
    DeviceKey key;
    bool keyGiven = false;

    // once
    std::string fixtures;           // directory holding manifest.txt
    std::vector<std::string> only;  // fixture names to send (default: all)
    std::string topic;              // replaces the manifest's topic
    int answerTimeoutMs = 5000;
    int qos = 1;
    bool expectClose = false;  // the broker is expected to close the connection

    // load
    int connections = 100;
    int threads = 0;    // 0: min(8, processors)
    int processes = 1;  // split the connections over this many processes
    std::string payloadFile;
    std::string payloadTopic = "alarm/{id}/5000/19715";
    double duration = 10;         // seconds of publishing
    long countPerConnection = 0;  // stop each connection after this many (0: duration)
    double rate = 0;              // publishes per second over all connections; 0: as acks allow
    int inflight = 1;             // unacknowledged publishes per connection
    long maxInflight = 0;         // over all connections; 0: no cap
    int connectWindow = 256;      // connects awaiting their CONNACK, per thread
    double idle = -1;             // >= 0: connect, stay idle this long (0: until a signal)
    double ping = 15;             // seconds between PINGREQs of an idle connection
    bool unique = false;          // a distinct payload per publish (marker replaced)
    int sourceIps = 1;            // spread sources over 127.0.0.1 .. 127.0.0.N
    double drain = 10;            // seconds to wait for the last acks
    std::string readyFile;        // written once every connection is up
    int nodelay = 1;
};

extern std::atomic<bool> g_stop;

int RunOnce(const Options& o);
int RunLoad(const Options& o);

// The key of deviceId: --key when given, else its line of --key-file (none: no
// encryption). False, with the reason on stderr, when the key file cannot be read.
bool ResolveKey(const Options& o, const std::string& deviceId, DeviceKey& key);

std::string JsonEscape(const std::string& s);
double NowSeconds();
uint64_t NowMicros();

}  // namespace sim

#endif
