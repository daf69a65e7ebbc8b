// Fixtures of the crypto tests: a started core, optionally with one SSL object.
#ifndef DERED_CRYPTO_CORE_FIXTURE_H
#define DERED_CRYPTO_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "dered_test_support.h"

namespace ctest_util {

// The core started without asynchronous IO, and a directory of the test's own.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { CoreBase_Fini(); }

    std::string m_dir;
};

// The same with one SSL object of the core.
class SSLTransTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (HasFatalFailure()) return;
        m_p = CoreBase_CreateSSLTrans();
        ASSERT_NE(nullptr, m_p);
    }
    void TearDown() override
    {
        if (m_p != nullptr) CoreBase_DestroySSLTrans(m_p);
        CoreTest::TearDown();
    }

    Kavrin::CSSLTransInterface* m_p = nullptr;
};

}  // namespace ctest_util

#endif
