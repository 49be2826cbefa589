#include "huff/huffman.h"

#include <algorithm>
#include <queue>

namespace morwend::huff {

namespace {

struct node {
  uint64_t freq = 0;
  int sym = -1;  // -1 for an internal node
  int left = -1, right = -1;
  int order = 0;  // creation number: breaks frequency ties, so the tree never depends on the heap
};

// One Huffman tree over the non-zero frequencies; fills lengths and gives the longest.
int build(const std::vector<uint64_t>& freq, std::vector<int>& lengths) {
  std::vector<node> nodes;
  for (size_t s = 0; s < freq.size(); s++) {
    if (freq[s]) nodes.push_back({freq[s], static_cast<int>(s), -1, -1, static_cast<int>(nodes.size())});
  }
  std::fill(lengths.begin(), lengths.end(), 0);
  if (nodes.empty()) return 0;
  if (nodes.size() == 1) {
    lengths[static_cast<size_t>(nodes[0].sym)] = 1;
    return 1;
  }
  // nheap: the smallest frequency first, then the smaller creation number.
  auto later = [&](int a, int b) {
    const node &x = nodes[static_cast<size_t>(a)], &y = nodes[static_cast<size_t>(b)];
    return x.freq != y.freq ? x.freq > y.freq : x.order > y.order;
  };
  std::priority_queue<int, std::vector<int>, decltype(later)> heap(later);
  for (size_t i = 0; i < nodes.size(); i++) heap.push(static_cast<int>(i));
  while (heap.size() > 1) {
    int a = heap.top();
    heap.pop();
    int b = heap.top();
    heap.pop();
    int id = static_cast<int>(nodes.size());
    nodes.push_back({nodes[static_cast<size_t>(a)].freq + nodes[static_cast<size_t>(b)].freq, -1, a, b, id});
    heap.push(id);
  }
  // Children are always created before their parent, so one pass from the root down
  // (newest to oldest) gives every depth.
  std::vector<int> depth(nodes.size(), 0);
  int longest = 0;
  for (size_t i = nodes.size(); i-- > 0;) {
    const node& n = nodes[i];
    if (n.sym >= 0) {
      lengths[static_cast<size_t>(n.sym)] = depth[i];
      longest = std::max(longest, depth[i]);
    } else {
      depth[static_cast<size_t>(n.left)] = depth[i] + 1;
      depth[static_cast<size_t>(n.right)] = depth[i] + 1;
    }
  }
  return longest;
}

}  // namespace

std::vector<int> Lengths(const std::vector<uint64_t>& freq, int maxBits) {
  std::vector<uint64_t> f = freq;
  std::vector<int> lengths(f.size(), 0);
  while (build(f, lengths) > maxBits) {
    for (auto& v : f) {
      if (v) v = v / 2 + 1;
    }
  }
  return lengths;
}

std::vector<uint32_t> Canonical(const std::vector<int>& lengths) {
  int longest = 0;
  for (int l : lengths) longest = std::max(longest, l);
  std::vector<uint32_t> count(static_cast<size_t>(longest) + 1, 0), next(static_cast<size_t>(longest) + 1, 0);
  for (int l : lengths) {
    if (l > 0) count[static_cast<size_t>(l)]++;
  }
  uint32_t code = 0;
  for (int l = 1; l <= longest; l++) {
    code = (code + count[static_cast<size_t>(l) - 1]) << 1;
    next[static_cast<size_t>(l)] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); s++) {
    if (lengths[s] > 0) codes[s] = next[static_cast<size_t>(lengths[s])]++;
  }
  return codes;
}

uint32_t Reverse(uint32_t code, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; i++) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace morwend::huff
