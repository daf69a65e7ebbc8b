// A core started for one test (thread mode), with its memory pools or without them,
// and the counts of one pool.
#ifndef POOL_CORE_FIXTURE_H
#define POOL_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <utility>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"

namespace pooltest {

class PoolCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        if (NoMemPool()) {
            CORE_MEMPOOL_CFG cfg = {};
            cfg.bNoMemPool = 1;
            ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &cfg));
        }
        ASSERT_TRUE(CoreBase_Init());
    }
    void TearDown() override { CoreBase_Fini(); }
    virtual bool NoMemPool() { return false; }

    // Blocks the pool took from the system and blocks in use; false (both 0) when the
    // pool does not exist.
    static bool PoolStat(int32_t index, DWORD* pFromSys, DWORD* pInUse)
    {
        *pFromSys = 0;
        *pInUse = 0;
        Kavrin::CMemoryMgr* mgr = Kavrin::CCoreGlobalCtrlBase::GetMemoryMgr();
        return mgr != nullptr && mgr->GetPoolStatistic((DWORD)index, pFromSys, pInUse);
    }
    static std::pair<DWORD, DWORD> Stat(int32_t index)
    {
        DWORD fromSys = 0, inUse = 0;
        PoolStat(index, &fromSys, &inUse);
        return {fromSys, inUse};
    }
};

}  // namespace pooltest

#endif
