// Look-aside lists: fixed-size entries kept on a short list so the common
// allocate/free pair costs no pool call. Non-paged lists serve callers up
// to DISPATCH_LEVEL, paged ones up to APC_LEVEL. Without routines of the
// driver's own, entries come from the pool with the list's tag.
#include <algorithm>

#include "ex_private.h"
#include "ke_internal.h"

namespace {

constexpr USHORT kDefaultDepth = 4;
constexpr USHORT kMaximumDepth = 256;

PVOID DefaultAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) { return ExAllocatePoolWithTag(type, bytes, tag); }
void DefaultFree(PVOID p) { ExFreePool(p); }

// The depth a caller passes is reserved on the system: every list starts
// at the minimum depth whatever it asks. A list's type carries the
// no-execute bit of its flags.
void Initialize(GENERAL_LOOKASIDE* l, POOL_TYPE type, ULONG flags, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                SIZE_T size, ULONG tag)
{
    l->ListHead.Next = nullptr;
    l->ListDepth = 0;
    l->Depth = kDefaultDepth;
    l->MaximumDepth = kMaximumDepth;
    l->TotalAllocates = l->AllocateMisses = l->TotalFrees = l->FreeMisses = 0;
    l->Type = static_cast<POOL_TYPE>(type | (flags & POOL_NX_ALLOCATION));
    l->Tag = tag;
    // An entry on the list holds the link, so it is at least that big.
    l->Size = static_cast<ULONG>(std::max<SIZE_T>(size, sizeof(SINGLE_LIST_ENTRY)));
    l->Allocate = allocate ? allocate : DefaultAllocate;
    l->Free = free ? free : DefaultFree;
    InitializeListHead(&l->ListEntry);
    l->Lock = 0;
}

// Entries kept on the list come back first; a miss goes to 'allocate'.
template <typename Allocate>
[[gnu::always_inline]] inline PVOID TakeEntry(GENERAL_LOOKASIDE* l, Allocate allocate)
{
    ExpAcquireRawSpin(&l->Lock);
    l->TotalAllocates++;
    PSINGLE_LIST_ENTRY e = PopEntryList(&l->ListHead);
    if (e) l->ListDepth--;
    else l->AllocateMisses++;
    ExpReleaseRawSpin(&l->Lock);
    return e ? static_cast<PVOID>(e) : allocate();
}

// An entry is kept while the list is below its depth, else goes to 'release'.
template <typename Release>
[[gnu::always_inline]] inline void GiveEntry(GENERAL_LOOKASIDE* l, PVOID entry, Release release)
{
    ExpAcquireRawSpin(&l->Lock);
    l->TotalFrees++;
    bool keep = l->ListDepth < l->Depth;
    if (keep) {
        PushEntryList(&l->ListHead, static_cast<PSINGLE_LIST_ENTRY>(entry));
        l->ListDepth++;
    } else {
        l->FreeMisses++;
    }
    ExpReleaseRawSpin(&l->Lock);
    if (!keep) release(entry);
}

template <typename Release>
void DropEntries(GENERAL_LOOKASIDE* l, Release release)
{
    ExpAcquireRawSpin(&l->Lock);
    PSINGLE_LIST_ENTRY e = l->ListHead.Next;
    l->ListHead.Next = nullptr;
    l->ListDepth = 0;
    ExpReleaseRawSpin(&l->Lock);
    while (e) {
        PSINGLE_LIST_ENTRY next = e->Next;
        release(e);
        e = next;
    }
}

PVOID Allocate(GENERAL_LOOKASIDE* l)
{
    return TakeEntry(l, [l] { return l->Allocate(l->Type, l->Size, l->Tag); });
}
void Free(GENERAL_LOOKASIDE* l, PVOID entry)
{
    GiveEntry(l, entry, [l](PVOID p) { l->Free(p); });
}
void Delete(GENERAL_LOOKASIDE* l)
{
    DropEntries(l, [l](PVOID p) { l->Free(p); });
}

void CheckIrql(KIRQL highest, const GENERAL_LOOKASIDE* l)
{
    const KIRQL irql = ki::CurrentIrql;  // inline: a programmed board access allocates here
    if (irql > highest) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(l), irql, 0, 0);
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT /*depth*/)
{
    Initialize(&list->L, NonPagedPool, flags, allocate, free, size, tag);
}
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { Delete(&list->L); }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list)
{
    CheckIrql(DISPATCH_LEVEL, &list->L);
    return Allocate(&list->L);
}
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    CheckIrql(DISPATCH_LEVEL, &list->L);
    Free(&list->L, entry);
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT /*depth*/)
{
    Initialize(&list->L, PagedPool, flags, allocate, free, size, tag);
}
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST list) { Delete(&list->L); }
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST list)
{
    CheckIrql(APC_LEVEL, &list->L);
    return Allocate(&list->L);
}
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    CheckIrql(APC_LEVEL, &list->L);
    Free(&list->L, entry);
}

// The newer form: the pool type is the caller's, the routines get the list.
NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX list, PALLOCATE_FUNCTION_EX allocate, PFREE_FUNCTION_EX free,
                                     POOL_TYPE type, ULONG flags, SIZE_T size, ULONG tag, USHORT /*depth*/)
{
    if (flags & ~ULONG(EX_LOOKASIDE_LIST_EX_FLAG_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAG_FAIL_NO_RAISE) ||
        flags == (EX_LOOKASIDE_LIST_EX_FLAG_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAG_FAIL_NO_RAISE))
        return STATUS_INVALID_PARAMETER;
    Initialize(&list->L, type, 0, nullptr, nullptr, size, tag);
    list->AllocateEx = allocate;
    list->FreeEx = free;
    return STATUS_SUCCESS;
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX list)
{
    DropEntries(&list->L, [list](PVOID p) { list->FreeEx ? list->FreeEx(p, list) : ExFreePool(p); });
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX list)
{
    CheckIrql((list->L.Type & 1) ? APC_LEVEL : DISPATCH_LEVEL, &list->L);
    return TakeEntry(&list->L, [list] {
        GENERAL_LOOKASIDE& l = list->L;
        return list->AllocateEx ? list->AllocateEx(l.Type, l.Size, l.Tag, list)
                                : ExAllocatePoolWithTag(l.Type, l.Size, l.Tag);
    });
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX list, PVOID entry)
{
    CheckIrql((list->L.Type & 1) ? APC_LEVEL : DISPATCH_LEVEL, &list->L);
    GiveEntry(&list->L, entry, [list](PVOID p) { list->FreeEx ? list->FreeEx(p, list) : ExFreePool(p); });
}
