// tc BPF programs that put an 802.1Q tag (VLAN 5) on every frame leaving a
// veth and take it off every frame arriving, so real peers in two network
// namespaces talk over a tagged link where the kernel has no 8021q module.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

static long (*bpf_skb_vlan_push)(void* skb, unsigned short proto,
                                 unsigned short tci) = (void*)BPF_FUNC_skb_vlan_push;
static long (*bpf_skb_vlan_pop)(void* skb) = (void*)BPF_FUNC_skb_vlan_pop;

__attribute__((section("egress"), used)) int tag(struct __sk_buff* skb) {
    bpf_skb_vlan_push(skb, __builtin_bswap16(0x8100), 5);
    return TC_ACT_OK;
}

__attribute__((section("ingress"), used)) int untag(struct __sk_buff* skb) {
    bpf_skb_vlan_pop(skb);
    return TC_ACT_OK;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
