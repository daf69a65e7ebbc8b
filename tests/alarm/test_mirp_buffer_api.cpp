// The model-serialisation interface with a stand-in library and model files made by
// openssl enc and sha256sum: the check line, the padding, the call order and the
// context handling.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "alarm/MIRPBufferApi.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"
#include "kavrin/DependLibLoader.h"

namespace {

// Goes both into the digest WriteModel computes and into SetModelSecrets. The two uses must match,
// or each model file would fail its check. It has 14 characters; the last test shows a shorter
// text being refused.
const char kCheck[] = "CheckText14chr";

// Makes two digits of each byte, high half first: '0' is 0x30 and gives "30", so the 16 characters
// of the key become the 32 digits openssl takes. The unsigned char keeps bytes above 127 from
// giving a negative index.
std::string Hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Calls into the stand-in itself (the same mapping the loader made).
struct Stub {
    // Opening the same path again adds a reference, so the library and its counters stay mapped
    // after m_api.Unload and can still be asked about freed contexts.
    explicit Stub(const char* path) : h(dlopen(path, RTLD_NOW)) {}
    ~Stub()
    {
        if (h != nullptr) dlclose(h);
    }
    std::string Calls() { return reinterpret_cast<const char* (*)()>(dlsym(h, "MIRPBUF_Stub_Calls"))(); }
    std::string Model() { return reinterpret_cast<const char* (*)()>(dlsym(h, "MIRPBUF_Stub_Model"))(); }
    int Frees() { return reinterpret_cast<int (*)()>(dlsym(h, "MIRPBUF_Stub_ContextFrees"))(); }
    int Live() { return reinterpret_cast<int (*)()>(dlsym(h, "MIRPBUF_Stub_LiveContexts"))(); }
    // The counters belong to the library and not to a test, so SetUp clears them before each one.
    void Reset() { reinterpret_cast<void (*)()>(dlsym(h, "MIRPBUF_Stub_Reset"))(); }
    void* h;
};

class MirpBufferApi : public ::testing::Test {
public:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &dtest::LogSink::Cb, &m_sink));
        m_dir = dtest::TempDir("mirpbuf");
        ASSERT_EQ(getcwd(m_cwd, sizeof(m_cwd)), m_cwd);
        // ReadModel is given no path and WriteModel writes EncryptedModel.bin under a relative
        // name, so both meet in the working directory. TearDown changes back to the earlier one.
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        ASSERT_TRUE(m_loader.SetDllLoadPath(Kavrin::BASE_DLL_MIRPBUF, DERED_MIRPBUF_STUB));
        ASSERT_TRUE(
            m_api.SetModelSecrets(reinterpret_cast<const BYTE*>(m_key), reinterpret_cast<const BYTE*>(m_iv), kCheck));
        m_stub.Reset();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(m_cwd), 0);
        // The callback is taken out while m_sink still exists, since the log would otherwise keep
        // a pointer to a destroyed object.
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    // Encrypts the text with openssl enc (padding as given) and writes the model file
    // with sha256sum's digest of the ciphertext and the check text.
    void WriteModel(const std::string& text, bool upperDigest = false, const std::string& encFlags = "")
    {
        {
            // The inner block ends the stream's life and so flushes plain.bin before openssl opens
            // it.
            std::ofstream("plain.bin", std::ios::binary) << text;
        }
        // The digest covers the ciphertext followed directly by the check text. printf '%s' adds
        // no newline, which would change the digest, and cut keeps the 64 hex digits without the
        // file name sha256sum prints.
        const std::string cmd = "openssl enc -aes-128-cbc " + encFlags + " -K " + Hex(m_key) + " -iv " + Hex(m_iv) +
                                " -in plain.bin -out cipher.bin && (cat cipher.bin; printf '%s' '" + kCheck +
                                "') | sha256sum | cut -c1-64";
        std::string digest;
        ASSERT_EQ(dtest::RunCommand(cmd, &digest), 0);
        // Drops the newline that ends the command's output.
        digest = digest.substr(0, 64);
        if (upperDigest)
            for (char& c : digest) c = (char)toupper((unsigned char)c);
        std::ifstream in("cipher.bin", std::ios::binary);
        const std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file is 64 digits, one newline and the raw ciphertext. The temporary stream closes
        // at the end of this statement, so the file is complete when WriteModel returns.
        std::ofstream("EncryptedModel.bin", std::ios::binary) << digest << "\n" << cipher;
    }

    dtest::LogSink m_sink;
    std::string m_dir;
    char m_cwd[4096];
    // 16 characters and the terminating zero. AES-128 takes 16 bytes for the key and for the
    // initialisation vector, and the zero lets both be passed to Hex as strings.
    const char m_key[17] = "0123456789ABCDEF";
    const char m_iv[17] = "fedcba9876543210";
    // Declared before m_api and therefore destroyed after it, so the loader is still there when
    // m_api's destructor runs.
    Kavrin::CDependLibLoader m_loader;
    CCoreMIRPBufferApi m_api;
    Stub m_stub{DERED_MIRPBUF_STUB};
};

TEST_F(MirpBufferApi, AGoodFileLoadsTheModelInOrder)
{
    ASSERT_TRUE(m_api.Load(&m_loader));
    WriteModel("{\"model\": \"topics\"}");
    ASSERT_TRUE(m_api.ReadModel(nullptr, nullptr, nullptr)) << m_sink.Tail(5);
    // The text comes back without its padding. It has 19 bytes, which openssl fills up to 32 with
    // 13 bytes of value 13, and these must be gone before the library sees the model.
    EXPECT_EQ(m_stub.Model(), "{\"model\": \"topics\"}");
    EXPECT_EQ(m_stub.Calls(), "SetLogInfo,LoadModel,");
    int marker = 1;
    EXPECT_TRUE(m_api.JsonToSerialize(&marker, nullptr, nullptr, nullptr));
    EXPECT_TRUE(m_api.SerializeToJson(nullptr, nullptr, 42, nullptr));
    MIRPBUF_TOPIC topic;
    memset(&topic, 0, sizeof(topic));
    topic.byData[743] = 7;
    EXPECT_TRUE(m_api.TopicToSerialize(topic, nullptr, nullptr));
    EXPECT_FALSE(m_api.SerializeToTopic(topic, nullptr, nullptr));  // the library's 0
    // Waits up to 5000 because the line may arrive after the call has returned.
    EXPECT_TRUE(m_sink.Wait("m_fnMIRPBufferSerializeToTopic is failed", 5000));
    // The list has grown since the reset in SetUp, so it still begins with the two calls made by
    // ReadModel.
    EXPECT_EQ(m_stub.Calls(),
              "SetLogInfo,LoadModel,JsonToSerialize,SerializeToJson,TopicToSerialize,SerializeToTopic,");
}

TEST_F(MirpBufferApi, BadFilesAreRefusedAndKeepTheEarlierContext)
{
    ASSERT_TRUE(m_api.Load(&m_loader));
    WriteModel("first model");
    ASSERT_TRUE(m_api.ReadModel(nullptr, nullptr, nullptr));
    // Each make leaves one bad file. The digest is compared with case, so upper-case digits fail.
    // In the two padding rows 15 letters and one chosen byte fill exactly one 16-byte block, and
    // -nopad keeps openssl from adding another. The last byte is then read as the padding length,
    // and 0 and 17 both lie outside 1 to 16.
    struct Case {
        const char* name;
        std::function<void(MirpBufferApi*)> make;
        const char* line;
    } cases[] = {
        {"upper-case digest", [](MirpBufferApi* t) { t->WriteModel("x", true); }, "strcmp ComputeSHA256  Failed"},
        {"last byte 0", [](MirpBufferApi* t) { t->WriteModel(std::string(15, 'a') + '\0', false, "-nopad"); },
         "RemovePKCS7Padding Failed"},
        {"last byte 17", [](MirpBufferApi* t) { t->WriteModel(std::string(15, 'a') + '\x11', false, "-nopad"); },
         "RemovePKCS7Padding Failed"},
        {"missing file", [](MirpBufferApi*) { unlink("EncryptedModel.bin"); }, "Read Model File Failed"},
        {"refused by the library", [](MirpBufferApi* t) { t->WriteModel("refuse"); }, "m_fnMIRPBufferLoadModel Failed"},
    };
    for (const Case& c : cases) {
        c.make(this);
        EXPECT_FALSE(m_api.ReadModel(nullptr, nullptr, nullptr)) << c.name;
        EXPECT_TRUE(m_sink.Wait(c.line, 5000)) << c.name;
    }
    // The first model's context is still the one in use.
    EXPECT_EQ(m_stub.Live(), 1);
    EXPECT_TRUE(m_api.SerializeToJson(nullptr, nullptr, 42, nullptr));
}

TEST_F(MirpBufferApi, ASecondModelReplacesTheFirstAndUnloadFreesIt)
{
    ASSERT_TRUE(m_api.Load(&m_loader));
    WriteModel("one");
    ASSERT_TRUE(m_api.ReadModel(nullptr, nullptr, nullptr));
    WriteModel("two");
    ASSERT_TRUE(m_api.ReadModel(nullptr, nullptr, nullptr));
    // Stored first, then the old one given back.
    EXPECT_EQ(m_stub.Calls(), "SetLogInfo,LoadModel,SetLogInfo,LoadModel,ContextFree,");
    EXPECT_EQ(m_stub.Live(), 1);

    // Unload gives the context back as well as the entry points, so no separate call is needed
    // before it.
    EXPECT_TRUE(m_api.Unload());
    EXPECT_EQ(m_stub.Live(), 0);
    EXPECT_FALSE(m_api.JsonToSerialize(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(m_api.SerializeToJson(nullptr, nullptr, 42, nullptr));
    MIRPBUF_TOPIC topic{};
    EXPECT_FALSE(m_api.TopicToSerialize(topic, nullptr, nullptr));
    EXPECT_FALSE(m_api.SerializeToTopic(topic, nullptr, nullptr));
    // One line for each of the four calls above: without a context they return FALSE and do not
    // reach the library.
    EXPECT_TRUE(m_sink.WaitCount("m_MIRPBufferContext is NULL", 4, 5000)) << m_sink.Tail(6);
    EXPECT_FALSE(m_api.ReadModel(nullptr, nullptr, nullptr));  // entry points gone

    // Loading again binds the entry points again.
    ASSERT_TRUE(m_api.Load(&m_loader));
    // Neither SetModelSecrets nor WriteModel is called again: the key material outlives Unload and
    // the file with "two" is still on disk.
    ASSERT_TRUE(m_api.ReadModel(nullptr, nullptr, nullptr));
    EXPECT_EQ(m_stub.Model(), "two");
}

TEST_F(MirpBufferApi, TheDestructorFreesAContextStillHeld)
{
    {
        // A separate object in an inner block, so that its destructor has run by the time the live
        // contexts are counted below. It needs its own secrets, since SetUp gave them to m_api.
        CCoreMIRPBufferApi api;
        ASSERT_TRUE(
            api.SetModelSecrets(reinterpret_cast<const BYTE*>(m_key), reinterpret_cast<const BYTE*>(m_iv), kCheck));
        ASSERT_TRUE(api.Load(&m_loader));
        WriteModel("held");
        ASSERT_TRUE(api.ReadModel(nullptr, nullptr, nullptr));
        EXPECT_EQ(m_stub.Live(), 1);
    }
    EXPECT_EQ(m_stub.Live(), 0);
}

TEST_F(MirpBufferApi, LoadNeedsAllEightEntryPoints)
{
    Kavrin::CDependLibLoader partial;
    ASSERT_TRUE(partial.SetDllLoadPath(Kavrin::BASE_DLL_MIRPBUF, DERED_MIRPBUF_STUB_PARTIAL));
    // A library lacking some of the entry points is refused as a whole, with a line of its own,
    // apart from the one for a library that cannot be opened.
    EXPECT_FALSE(m_api.Load(&partial));
    EXPECT_TRUE(m_sink.Wait("bAllAPILoaded Failed", 5000));
    Kavrin::CDependLibLoader missing;
    // The path is accepted although no such file exists. The failure appears in Load, when the
    // library is opened.
    ASSERT_TRUE(missing.SetDllLoadPath(Kavrin::BASE_DLL_MIRPBUF, "/nonexistent/libMIRPBUF.so"));
    CCoreMIRPBufferApi other;
    EXPECT_FALSE(other.Load(&missing));
    EXPECT_TRUE(m_sink.Wait("CCoreMIRPBufferApi::Load, LoadLib Failed", 5000));
    EXPECT_FALSE(other.ReadModel(nullptr, nullptr, nullptr));
    // "short" has 5 characters where kCheck has 14, and the refusal comes when the secrets are
    // set, before any model file is read.
    EXPECT_FALSE(
        m_api.SetModelSecrets(reinterpret_cast<const BYTE*>(m_key), reinterpret_cast<const BYTE*>(m_iv), "short"));
}

}  // namespace
