# Shell function the loss tests and benchmarks share; sourced, not run.

# nft_loss NETNS PERMYRIAD IFACE...: drops PERMYRIAD in 10,000 packets at random each way on
# the interfaces in namespace NETNS (nftables numgen, counted); 0 removes the rule.
nft_loss() {
  local netns=$1 rate=$2 ifs
  shift 2
  ip netns exec "$netns" nft delete table inet loss 2>/dev/null || true
  (( rate == 0 )) && return 0
  ifs=$(printf '"%s", ' "$@")
  ifs=${ifs%, }
  ip netns exec "$netns" nft -f - <<NFT
table inet loss {
  chain out {
    type filter hook output priority 0;
    oifname { $ifs } numgen random mod 10000 < $rate counter drop
  }
  chain in {
    type filter hook prerouting priority 0;
    iifname { $ifs } numgen random mod 10000 < $rate counter drop
  }
}
NFT
}
