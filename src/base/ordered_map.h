#pragma once
// A map that iterates in insertion order, with stable references to its values.

#include <QString>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace palvero {

template<typename V>
class OrderedMap {
public:
    bool contains(const QString &k) const { return _map.count(k) > 0; }
    V *find(const QString &k)
    {
        auto it = _map.find(k);
        return it == _map.end() ? nullptr : &it->second;
    }
    const V *find(const QString &k) const
    {
        auto it = _map.find(k);
        return it == _map.end() ? nullptr : &it->second;
    }
    // Inserts a default value at the end when the key is new.
    V &operator[](const QString &k)
    {
        auto [it, inserted] = _map.try_emplace(k);
        if (inserted) _order.push_back(k);
        return it->second;
    }
    // A new key goes to the end; an existing key keeps its place and takes the new value.
    void insert(const QString &k, V v) { (*this)[k] = std::move(v); }
    bool remove(const QString &k)
    {
        if (!_map.erase(k)) return false;
        _order.erase(std::find(_order.begin(), _order.end(), k));
        return true;
    }
    void clear()
    {
        _map.clear();
        _order.clear();
    }
    const std::vector<QString> &keys() const { return _order; }
    size_t size() const { return _order.size(); }
    bool empty() const { return _order.empty(); }

private:
    std::unordered_map<QString, V> _map;
    std::vector<QString> _order;
};

} // namespace palvero
