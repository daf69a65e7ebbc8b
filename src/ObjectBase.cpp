// Allocation of core objects and private parts from a pool or the heap. The
// origin goes into the block header of the memory layer, never into the object.
#include "kavrin/ObjectBase.h"

#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Chooses between pool and heap for the allocation operators of both base classes. A block comes
// from the memory manager when the index is 0 or more and pools are in use, otherwise from the
// heap; a pool request that fails is not retried there. Both kinds go back through
// CMemoryMgr::FreeBlock. CObjectBasePrivate also keeps a global count of its live blocks.
void* NewBlock(size_t size, int32_t iPoolIndex)
{
    if (iPoolIndex >= 0 && CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->IsUseMemPool()) {
        CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
        // NewMemory takes a 32-bit size; without this test a request of 0x100000010 bytes would be
        // cut to 0x10.
        if (pMgr == nullptr || size > 0xFFFFFFFFu) return nullptr;
        return pMgr->NewMemory((DWORD)size, (DWORD)iPoolIndex);
    }
    return CMemoryMgr::NewHeapBlock(size);
}

}  // namespace

CObjectBase::~CObjectBase() = default;

void* CObjectBase::operator new(size_t size, int32_t iPoolIndex) noexcept { return NewBlock(size, iPoolIndex); }

// Plain new without a pool index is refused. As the operator is noexcept, the null result makes
// the new expression yield null without running a constructor.
void* CObjectBase::operator new(size_t) noexcept
{
    Utils_Assert();
    LogModule_Print(LOG_LEVEL_ERR, "Can't get memory user this function.");
    return nullptr;
}

void CObjectBase::operator delete(void* pBlock) noexcept
{
    if (pBlock == nullptr) return;
    CMemoryMgr::FreeBlock(pBlock);
}

// Matches the indexed operator new: C++ calls it when a constructor throws after the block was
// obtained.
void CObjectBase::operator delete(void* pBlock, int32_t) noexcept
{
    Utils_Assert();
    if (pBlock != nullptr) CMemoryMgr::FreeBlock(pBlock);
}

CObjectBasePrivate::~CObjectBasePrivate() = default;

void* CObjectBasePrivate::operator new(size_t size, int32_t iPoolIndex) noexcept
{
    void* p = NewBlock(size, iPoolIndex);
    // Counted only for a block really obtained; the delete operators count down only when
    // FreeBlock reports success, which keeps the two in step.
    if (p != nullptr) CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->IncPrivateCount();
    return p;
}

void* CObjectBasePrivate::operator new(size_t) noexcept
{
    Utils_Assert();
    return nullptr;
}

void CObjectBasePrivate::operator delete(void* pBlock) noexcept
{
    if (pBlock == nullptr) {
        Utils_Assert();
        return;
    }
    if (CMemoryMgr::FreeBlock(pBlock)) CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->DecPrivateCount();
}

void CObjectBasePrivate::operator delete(void* pBlock, int32_t) noexcept
{
    if (pBlock != nullptr && CMemoryMgr::FreeBlock(pBlock)) CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->DecPrivateCount();
}

}  // namespace Kavrin
