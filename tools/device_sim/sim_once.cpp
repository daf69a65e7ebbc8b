// One device, one connection: publishes each fixture at the chosen QoS and
// checks what the broker answers (PUBACK, the HTTP answer, the RESPONSE document).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim_net.h"
#include "sim_options.h"

namespace sim {

namespace {

// Compared byte for byte, so the missing space after "Connection:" and the empty body are part of
// what is checked.
const std::string kHttpAnswer = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";

// One manifest line with the content of its file. The data is the plain payload: it is encrypted
// only when sent, and the answer is checked against it.
struct Fixture {
    std::string name;
    std::string topic;
    // "none" expects no answer and "http" expects exactly kHttpAnswer. Any other word is checked
    // in the same way as durno.
    std::string answer;  // http | durno | none
    Bytes data;
};

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text does not loop. The searched text must not be empty.
std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// Collects the fixtures in manifest order, whatever the order in --only. One unreadable file makes
// the whole load fail, so a run does not start with part of its fixtures.
bool LoadFixtures(const Options& o, std::vector<Fixture>& out)
{
    std::string manifest = o.fixtures + "/manifest.txt";
    std::ifstream in(manifest);
    if (!in) {
        std::fprintf(stderr, "device_sim: --fixtures: %s: %s\n", manifest.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ss(line);
        Fixture f;
        // Blank lines, comment lines and lines with fewer than three words are skipped silently.
        // Words after the third are ignored.
        if (!(ss >> f.name >> f.topic >> f.answer)) continue;
        if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), f.name) == o.only.end()) continue;
        if (!ReadFile(o.fixtures + "/" + f.name, f.data)) {
            std::fprintf(stderr, "device_sim: --fixtures: %s/%s: %s\n", o.fixtures.c_str(), f.name.c_str(),
                         std::strerror(errno));
            return false;
        }
        // The override comes before the replacement so that a --topic value may contain {id} too.
        // With the identifier cam1, "alarm/{id}/x" becomes "alarm/cam1/x".
        if (!o.topic.empty()) f.topic = o.topic;
        f.topic = Replace(f.topic, "{id}", o.id);
        out.push_back(std::move(f));
    }
    // Detects a name that matched nothing: --only A,B with only A in the manifest loads 1 fixture
    // where 2 were asked for.
    if (!o.only.empty() && out.size() != o.only.size()) {
        std::fprintf(stderr, "device_sim: a fixture named by --only is not in %s\n", manifest.c_str());
        return false;
    }
    return true;
}

// The text of the first <tag>...</tag> in a document.
std::string ElementText(const std::string& doc, const std::string& tag)
{
    size_t b = doc.find("<" + tag + ">");
    if (b == std::string::npos) return "";
    // Moves past the opening tag, its name and two angle brackets. In "<Status>200</Status>" the
    // text starts at 8 and the closing tag at 11, which gives "200". An opening tag with
    // attributes is not found.
    b += tag.size() + 2;
    size_t e = doc.find("</" + tag + ">", b);
    return e == std::string::npos ? "" : doc.substr(b, e - b);
}

// Owns the descriptor and closes it at the end of its life, so each early return in RunOnce
// releases the socket. It may be built from a failed StartConnect; the destructor then skips the
// -1.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Fd() const { return m_fd; }
    // True once the broker has ended the connection, a receive has failed or a malformed frame has
    // come in. It stays false after a time-out, which is how callers tell the two apart when
    // NextFrame returns false.
    bool Closed() const { return m_closed; }

    // Waits for the next frame until the deadline; false on time-out or close.
    bool NextFrame(Frame& f, uint64_t deadlineUs)
    {
        for (;;) {
            // Frames already buffered come first, before the closed flag and the deadline are
            // looked at. One receive can bring several frames, and those that came just before the
            // close would otherwise be lost.
            if (m_reader.Next(f)) return true;
            if (m_closed) return false;
            uint64_t now = NowMicros();
            if (now >= deadlineUs) return false;
            pollfd pf{m_fd, POLLIN, 0};
            // Rounds up to whole milliseconds. With 1 microsecond left, plain division would give
            // a time-out of 0 and the loop would spin until the deadline.
            int r = ::poll(&pf, 1, static_cast<int>((deadlineUs - now + 999) / 1000));
            if (r < 0 && errno != EINTR) return false;
            // A time-out or an interrupting signal goes back to the top, where the deadline check
            // decides whether to stop.
            if (r <= 0) continue;
            uint8_t buf[65536];
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            // Zero is an orderly end by the broker. Errors other than a passing EAGAIN or EINTR
            // count as closed too.
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                m_closed = true;
                continue;
            }
            if (!m_reader.Feed(buf, static_cast<size_t>(n))) {
                std::printf("{\"event\":\"error\",\"what\":\"malformed frame from the broker\"}\n");
                m_closed = true;
            }
        }
    }

private:
    int m_fd;
    bool m_closed = false;
    FrameReader m_reader;
};

// Reports a message the broker sent to this device, decrypted with the device's own key. A failure
// shows as "ok":false in the output but does not change the exit status.
void PrintIncomingPublish(const Frame& f, const DeviceKey& key, PayloadCipher& cipher)
{
    std::string topic;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!SplitPublish(f, topic, p, n)) {
        std::printf("{\"event\":\"publish_in\",\"ok\":false}\n");
        return;
    }
    Bytes plain;
    bool ok = cipher.Decrypt(key, p, n, plain);
    std::string text(plain.begin(), plain.end());
    std::printf("{\"event\":\"publish_in\",\"topic\":\"%s\",\"ok\":%s,\"payload\":\"%s\"}\n", JsonEscape(topic).c_str(),
                ok ? "true" : "false", JsonEscape(text.substr(0, 200)).c_str());
}

}  // namespace

// Returns 0 when all checks pass, 1 when the connection, the handshake or a check fails, and 2
// when the setup is unusable. Fixtures, key and address are dealt with before the socket is
// opened, so mistakes there never reach the broker.
int RunOnce(const Options& o)
{
    std::vector<Fixture> fixtures;
    if (!o.expectClose && !LoadFixtures(o, fixtures)) return 2;

    DeviceKey key;
    if (!ResolveKey(o, o.id, key)) return 2;

    sockaddr_storage addr;
    socklen_t alen = 0;
    if (!MakeAddress(o.host, o.port, addr, alen)) {
        std::fprintf(stderr, "device_sim: bad address %s:%d\n", o.host.c_str(), o.port);
        return 2;
    }
    Connection c(StartConnect(addr, alen, 0, o.nodelay != 0));
    if (c.Fd() < 0) {
        std::fprintf(stderr, "device_sim: socket: %s\n", std::strerror(errno));
        return 2;
    }
    // A non-blocking connect has finished when the socket becomes writable. A refused connection
    // wakes the poll as well, so only SO_ERROR below tells success from failure.
    pollfd pf{c.Fd(), POLLOUT, 0};
    if (::poll(&pf, 1, o.answerTimeoutMs) != 1) {
        std::fprintf(stderr, "device_sim: connect to %s:%d timed out\n", o.host.c_str(), o.port);
        return 1;
    }
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    ::getsockopt(c.Fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
        std::fprintf(stderr, "device_sim: connect to %s:%d: %s\n", o.host.c_str(), o.port, std::strerror(soerr));
        return 1;
    }

    ConnectOptions co;
    co.clientId = o.id;
    co.userName = o.user.empty() ? o.id : o.user;
    co.password = o.password;
    co.keepAlive = static_cast<uint16_t>(o.keepAlive);
    Bytes connect = BuildConnect(co);
    uint64_t t0 = NowMicros();
    if (!WriteAll(c.Fd(), connect.data(), connect.size(), o.answerTimeoutMs)) {
        std::printf("{\"event\":\"connack\",\"ok\":false,\"what\":\"write failed\"}\n");
        return 1;
    }

    PayloadCipher cipher;
    Frame f;
    bool failed = false;
    // -1 stands for no CONNACK yet, as the return code is a byte and cannot be negative.
    int connackRc = -1;
    uint64_t deadline = NowMicros() + static_cast<uint64_t>(o.answerTimeoutMs) * 1000;
    while (connackRc < 0 && c.NextFrame(f, deadline)) {
        // The second byte of the body is the return code, with 0 for accepted; the first holds
        // flags. Other frames that arrive before it are dropped.
        if (f.header == kConnAck && f.body.size() == 2) connackRc = f.body[1];
    }
    if (connackRc >= 0) {
        std::printf("{\"event\":\"connack\",\"rc\":%d,\"us\":%llu}\n", connackRc,
                    static_cast<unsigned long long>(NowMicros() - t0));
    }
    // Here the close decides the result, whatever the CONNACK said. The wait uses what is left of
    // the same deadline: with 5000 ms and a CONNACK after 200 ms, the broker has 4800 ms to close.
    if (o.expectClose) {
        // A device the broker does not accept: wait for it to end the connection.
        while (c.NextFrame(f, deadline)) {}
        std::printf("{\"event\":\"closed\",\"closed\":%s}\n", c.Closed() ? "true" : "false");
        std::fflush(stdout);
        return c.Closed() ? 0 : 1;
    }
    // Covers a refusal by the broker as well as a CONNACK that never came, for which the code is
    // still -1.
    if (connackRc != 0) {
        std::printf("{\"event\":\"connack\",\"ok\":false,\"closed\":%s}\n", c.Closed() ? "true" : "false");
        return 1;
    }

    uint16_t mid = 0;
    for (const Fixture& fx : fixtures) {
        Bytes payload;
        // Encryption has to come before the head is built, because the head carries the length of
        // the encrypted payload. A failure here has sent nothing, so the next fixture can still go
        // out.
        if (!cipher.Encrypt(key, fx.data.data(), fx.data.size(), payload)) {
            std::printf("{\"event\":\"publish\",\"fixture\":\"%s\",\"ok\":false,\"what\":\"encrypt failed\"}\n",
                        JsonEscape(fx.name).c_str());
            failed = true;
            continue;
        }
        mid = static_cast<uint16_t>(mid + 1 == 0 ? 1 : mid + 1);
        Bytes head = BuildPublishHead(fx.topic, mid, o.qos, payload.size());
        uint64_t ts = NowMicros();
        if (!WriteAll(c.Fd(), head.data(), head.size(), o.answerTimeoutMs) ||
            !WriteAll(c.Fd(), payload.data(), payload.size(), o.answerTimeoutMs)) {
            std::printf("{\"event\":\"publish\",\"fixture\":\"%s\",\"ok\":false,\"what\":\"write failed\"}\n",
                        JsonEscape(fx.name).c_str());
            failed = true;
            // Part of the message may already be on the wire, and the broker would read a further
            // publish as the rest of it. No more fixtures are sent.
            break;
        }
        bool wantAck = o.qos > 0, gotAck = false;
        bool wantAnswer = fx.answer != "none";
        bool gotAnswer = false, answerOk = false, unexpected = false;
        uint64_t ackUs = 0, answerUs = 0;
        std::string answerText;
        deadline = NowMicros() + static_cast<uint64_t>(o.answerTimeoutMs) * 1000;
        // The PUBACK and the answer may come in either order. With QoS 0 and no expected answer
        // the loop does not run at all, and a stray answer is then met by a later fixture or by
        // the final wait.
        while ((wantAck && !gotAck) || (wantAnswer && !gotAnswer)) {
            if (!c.NextFrame(f, deadline)) break;
            if (f.header == kPubAck && MessageId(f) == mid) {
                gotAck = true;
                ackUs = NowMicros() - ts;
            } else if (f.header == kNakedAnswer) {
                // Nothing in this frame is matched to a message identifier, so it is credited to
                // the fixture being waited for. That is why fixtures are sent one at a time.
                answerText.assign(f.body.begin(), f.body.end());
                answerUs = NowMicros() - ts;
                // Keeps waiting for the PUBACK after noting the stray answer, so that both show up
                // in the fixture's report.
                if (!wantAnswer) {
                    unexpected = true;
                    continue;
                }
                gotAnswer = true;
                if (fx.answer == "http") {
                    answerOk = answerText == kHttpAnswer;
                } else {
                    // The plain fixture is the request. The answer has to repeat its Sequence,
                    // name its Command in WhichCommand and carry Status 200; a request with
                    // Sequence 7 thus needs an answer with Sequence 7.
                    std::string req(fx.data.begin(), fx.data.end());
                    answerOk = answerText.find("<CommandType>RESPONSE</CommandType>") != std::string::npos &&
                               ElementText(answerText, "Sequence") == ElementText(req, "Sequence") &&
                               ElementText(answerText, "WhichCommand") == ElementText(req, "Command") &&
                               ElementText(answerText, "Status") == "200";
                }
            } else if ((f.header & 0xF0) == 0x30) {
                // The upper four bits mark a PUBLISH and the lower ones hold its flags: 0x32
                // masked with 0xF0 gives 0x30. Such a message does not count as an answer.
                PrintIncomingPublish(f, key, cipher);
            }
        }
        bool ok = (!wantAck || gotAck) && (!wantAnswer || answerOk) && !unexpected;
        failed |= !ok;
        // "bytes" and the checksum describe the plain fixture, while "sent" is the size after
        // encryption. Both times run from just before the write, and 0 goes with an
        // acknowledgement or answer that did not arrive.
        std::printf(
            "{\"event\":\"publish\",\"fixture\":\"%s\",\"topic\":\"%s\",\"bytes\":%zu,\"sent\":%zu,"
            "\"checksum\":\"%016llx\",\"puback\":%s,\"puback_us\":%llu,\"answer\":\"%s\",\"answer_us\":%llu,"
            "\"answer_len\":%zu,\"answer_text\":\"%s\",\"ok\":%s}\n",
            JsonEscape(fx.name).c_str(), JsonEscape(fx.topic).c_str(), fx.data.size(), payload.size(),
            static_cast<unsigned long long>(Fnv1a64(fx.data.data(), fx.data.size())), gotAck ? "true" : "false",
            static_cast<unsigned long long>(ackUs),
            unexpected ? "unexpected"
                       : (gotAnswer ? (answerOk ? fx.answer.c_str() : "bad") : (wantAnswer ? "missing" : "none")),
            static_cast<unsigned long long>(answerUs), answerText.size(), JsonEscape(answerText.substr(0, 600)).c_str(),
            ok ? "true" : "false");
        // Standard output is fully buffered when it goes to a pipe or file; flushing lets a reader
        // see each result at once.
        std::fflush(stdout);
        if (c.Closed()) break;
    }

    // An answer that arrives late belongs to no alarm that expects one.
    deadline = NowMicros() + 300000;
    // Listens for another 300000 microseconds, 0.3 seconds, after the last fixture. An answer in
    // this time fails the run, while a published message is only printed.
    while (!c.Closed() && c.NextFrame(f, deadline)) {
        if (f.header == kNakedAnswer) {
            std::printf("{\"event\":\"answer\",\"unexpected\":true,\"answer_text\":\"%s\"}\n",
                        JsonEscape(std::string(f.body.begin(), f.body.end()).substr(0, 600)).c_str());
            failed = true;
        } else if ((f.header & 0xF0) == 0x30) {
            PrintIncomingPublish(f, key, cipher);
        }
    }
    // The broker is expected to keep the connection open, so a close fails the run even if every
    // fixture passed. Otherwise the device says goodbye with a DISCONNECT, whose write result does
    // not affect the outcome.
    if (c.Closed()) {
        std::printf("{\"event\":\"closed\",\"closed\":true}\n");
        failed = true;
    } else {
        Bytes d = BuildDisconnect();
        WriteAll(c.Fd(), d.data(), d.size(), 1000);
    }
    std::printf("{\"event\":\"done\",\"ok\":%s,\"published\":%zu}\n", failed ? "false" : "true", fixtures.size());
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace sim
