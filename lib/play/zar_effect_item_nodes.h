// Nodes and node arrays of the effect items. A node is one setting of a
// board unit at a frame position counted from its item's start (a field
// number: frame x 2 + field); a node array is the sequence of one board
// channel's nodes, kept in ascending order of position with no two nodes
// at the same position. Arrays hold their nodes by value; the walkers of
// the streams see them through the class-free base.
//
// A node pointer past the last node is the end marker; it is null, so
// "none" and "end" are the same value and Prev of the end gives the last
// node.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "zar_gen_node.h"

class CNodeArrayBase {
public:
    virtual ~CNodeArrayBase() = default;

    virtual bool IsEmpty() const = 0;
    virtual uint32_t GetCount() const = 0;
    // Index at or past the count: std::out_of_range.
    virtual CGenNode* GetAt(uint32_t index) = 0;
    // The last node; null when empty.
    virtual CGenNode* GetLast() = 0;
    // The first node; null when empty.
    virtual CGenNode* GetFirst() = 0;
    // The following node, null after the last.
    virtual CGenNode* Next(const CGenNode* node) = 0;
    // The preceding node; the end marker (null) gives the last node, the
    // first node gives null.
    virtual CGenNode* Prev(const CGenNode* node) = 0;
    // The first node at or after the frame; the end marker when none.
    virtual CGenNode* LowerBound(uint32_t frame) = 0;
    // The last node at or before the frame; the first node when the frame
    // comes before every node; null only when empty.
    virtual CGenNode* AtOrBefore(uint32_t frame) = 0;
    CGenNode* GetEnd() { return nullptr; }
    virtual void Clear() = 0;
    // Appends a copy of a node of the array's class (std::bad_cast for
    // another class) and gives the copy.
    virtual CGenNode* Append(const CGenNode& node) = 0;
};

template <class T>
class CNodeArray : public CNodeArrayBase {
    static_assert(std::is_base_of_v<CGenNode, T>, "a node array holds nodes");

public:
    bool IsEmpty() const override { return m_nodes.empty(); }
    uint32_t GetCount() const override { return static_cast<uint32_t>(m_nodes.size()); }
    T* GetAt(uint32_t index) override { return &m_nodes.at(index); }
    T* GetLast() override { return m_nodes.empty() ? nullptr : &m_nodes.back(); }
    T* GetFirst() override { return m_nodes.empty() ? nullptr : &m_nodes.front(); }
    T* Next(const CGenNode* node) override
    {
        const size_t index = IndexOf(node) + 1;
        return index < m_nodes.size() ? &m_nodes[index] : nullptr;
    }
    T* Prev(const CGenNode* node) override
    {
        if (!node) return GetLast();
        const size_t index = IndexOf(node);
        return index > 0 ? &m_nodes[index - 1] : nullptr;
    }
    T* LowerBound(uint32_t frame) override
    {
        auto found = std::lower_bound(m_nodes.begin(), m_nodes.end(), frame,
                                      [](const T& node, uint32_t f) { return node.Frame() < f; });
        return found == m_nodes.end() ? nullptr : &*found;
    }
    T* AtOrBefore(uint32_t frame) override
    {
        auto after = std::upper_bound(m_nodes.begin(), m_nodes.end(), frame,
                                      [](uint32_t f, const T& node) { return f < node.Frame(); });
        if (after == m_nodes.begin()) return GetFirst();
        return &*(after - 1);
    }
    void Clear() override { m_nodes.clear(); }
    // Room for 'count' nodes at once (std::bad_alloc or std::length_error
    // when there is none), so a builder learns before it starts.
    void Reserve(size_t count) { m_nodes.reserve(count); }
    T* Append(const CGenNode& node) override
    {
        m_nodes.push_back(dynamic_cast<const T&>(node));
        return &m_nodes.back();
    }

    // The builders' one way in: a node at a position already taken
    // replaces that node's payload, else it goes in at its place in order.
    T* SetOrInsert(const T& node)
    {
        auto found = std::lower_bound(m_nodes.begin(), m_nodes.end(), node.Frame(),
                                      [](const T& n, uint32_t f) { return n.Frame() < f; });
        if (found != m_nodes.end() && found->Frame() == node.Frame()) {
            *found = node;
            return &*found;
        }
        return &*m_nodes.insert(found, node);
    }

private:
    size_t IndexOf(const CGenNode* node) const { return static_cast<const T*>(node) - m_nodes.data(); }
    std::vector<T> m_nodes;
};
