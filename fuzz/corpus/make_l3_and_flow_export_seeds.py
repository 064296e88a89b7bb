#!/usr/bin/python3
"""Seeds of the layer-3 decoders' and the flow-export decoders' fuzz targets, cut from real
traffic: the ARP, ICMP and IGMP messages of tests/qosmos/captures/, and the datagrams that
pmacctd exports (NetFlow v5 and v9, sFlow) while replaying committed captures. Run from the top
of the tree; writes fuzz/corpus/<target>/<sha1>."""
import hashlib, os, socket, struct, subprocess, sys, tempfile

ROOT = os.getcwd()
OUT = os.path.join(ROOT, "fuzz/corpus")


def write(target, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def frames(path):
    data = open(path, "rb").read()
    e = "<" if struct.unpack("<I", data[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(e + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(e + "IIII", data[off:off + 16])
        yield link, data[off + 16:off + 16 + incl]
        off += 16 + incl


def l3(path):
    for link, f in frames(path):
        f = f[14:] if link == 1 else f[16:] if link == 113 else f
        yield f


def l3_seeds():
    for f in l3(os.path.join(ROOT, "tests/qosmos/captures/arp.pcap")):
        if len(f) >= 28: write("arp_decoder_fuzz", f[:28])
    for name, proto, target in (("icmp", 1, "icmp_decoder_fuzz"), ("igmp", 2, "igmp_decoder_fuzz")):
        for f in l3(os.path.join(ROOT, f"tests/qosmos/captures/{name}.pcap")):
            if f and f[0] >> 4 == 4 and f[9] == proto:
                payload = f[(f[0] & 15) * 4:]
                # The ICMP target's first byte chooses IPv4 (even) or IPv6.
                write(target, (b"\x00" + payload) if target == "icmp_decoder_fuzz" else payload)
            elif f and f[0] >> 4 == 6 and target == "icmp_decoder_fuzz" and f[6] == 58:
                write(target, b"\x01" + f[40:])


def exported(config_lines, capture):
    """The datagrams pmacctd sends while it replays the capture."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.5)
    got = []
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "pmacctd.conf")
        with open(conf, "w") as out:
            out.write(f"daemonize: false\npcap_savefile: {capture}\n")
            out.write("\n".join(l.replace("PORT", str(sock.getsockname()[1])) for l in config_lines) + "\n")
        proc = subprocess.Popen(["pmacctd", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        quiet = 0
        while quiet < 3:  # until it has ended and sent nothing for a while
            try:
                got.append(sock.recv(65535))
                quiet = 0
            except socket.timeout:
                if proc.poll() is not None:
                    quiet += 1
        proc.wait()
    return got


def flow_export_seeds():
    captures = [os.path.join(ROOT, p) for p in ("tests/dssl/captures/http.pcap", "tests/dssl/captures/dns.pcap",
                                                 "tests/captures/frag.pcap")]
    for capture in captures:
        for version, target in ((5, "netflow_v5_fuzz"), (9, "netflow_v9_fuzz")):
            for datagram in exported(["plugins: nfprobe", "nfprobe_receiver: 127.0.0.1:PORT",
                                      f"nfprobe_version: {version}"], capture):
                write(target, datagram)
        for datagram in exported(["plugins: sfprobe", "sfprobe_receiver: 127.0.0.1:PORT",
                                  "sampling_rate: 1"], capture):
            write("sflow_fuzz", datagram)


l3_seeds()
flow_export_seeds()
for t in ("arp_decoder_fuzz", "icmp_decoder_fuzz", "igmp_decoder_fuzz", "netflow_v5_fuzz", "netflow_v9_fuzz",
          "sflow_fuzz"):
    d = os.path.join(OUT, t)
    print(t, len(os.listdir(d)) if os.path.isdir(d) else 0, file=sys.stderr)
