#!/usr/bin/python3
"""Writes SSL/TLS captures that Debian's OpenSSL can no longer produce (SSL 2.0,
SSL 3.0, RC4, 3DES, TLS compression, an SSL 2.0-format hello offering TLS)
from known keys and secrets, with python3-cryptography. Each connection is a
full TCP exchange on 127.0.0.1 (every data segment acknowledged by the peer),
encrypted for server.key / server.crt of this directory.

    legacy-<name>.pcap   one connection
    legacy.txt           what every client sends; the server answers it reversed
"""
import hashlib
import hmac
import os
import struct
import sys
import zlib
import warnings

warnings.filterwarnings("ignore")
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else HERE
CLIENT_DATA = [b"GET /legacy HTTP/1.0\r\n", b"Host: legacy.test\r\n\r\n"]
with open(os.path.join(HERE, "server.crt"), "rb") as f:
    CERT = x509.load_pem_x509_certificate(f.read())
CERT_DER = CERT.public_bytes(serialization.Encoding.DER)
PUB = CERT.public_key()


def rnd(n, tag):
    # Deterministic "random" bytes, so that the fixtures are reproducible.
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(tag + bytes([i])).digest()
        i += 1
    return out[:n]


def rsa_encrypt(data):
    return PUB.encrypt(data, padding.PKCS1v15())


# ---- pseudo-random functions ----------------------------------------------

def p_hash(md, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, md).digest()
        out += hmac.new(secret, a + seed, md).digest()
    return out[:n]


def tls10_prf(secret, label, seed, n):
    h = (len(secret) + 1) // 2
    a = p_hash(hashlib.md5, secret[:h], label + seed, n)
    b = p_hash(hashlib.sha1, secret[len(secret) - h:], label + seed, n)
    return bytes(x ^ y for x, y in zip(a, b))


def tls12_prf(secret, label, seed, n):
    return p_hash(hashlib.sha256, secret, label + seed, n)


def ssl3_prf(secret, seed, n):
    out, i = b"", 0
    while len(out) < n:
        label = bytes([ord("A") + i]) * (i + 1)
        out += hashlib.md5(secret + hashlib.sha1(label + secret + seed).digest()).digest()
        i += 1
    return out[:n]


# ---- suites -----------------------------------------------------------------

SUITES = {
    0x0003: ("rc4", 5, 16, 0, "md5", True),
    0x0004: ("rc4", 16, 16, 0, "md5", False),
    0x0005: ("rc4", 16, 16, 0, "sha1", False),
    0x000A: ("3des", 24, 24, 8, "sha1", False),
    0x002F: ("aes", 16, 16, 16, "sha1", False),
}


def new_cipher(kind, key, iv):
    if kind == "rc4":
        return Cipher(algorithms.ARC4(key), mode=None).encryptor()
    if kind == "3des":
        return Cipher(algorithms.TripleDES(key), modes.CBC(iv)).encryptor()
    return Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()


class Direction:
    """Record protection of one direction once its keys are active."""

    def __init__(self, version, suite, mac_secret, key, iv, compress):
        self.version, self.seq = version, 0
        self.kind, _, _, self.ivlen, self.md, _ = SUITES[suite]
        self.mac_secret = mac_secret
        self.key = key
        self.enc = new_cipher(self.kind, key, iv)
        self.comp = zlib.compressobj() if compress else None

    def mac(self, ctype, data):
        md = hashlib.md5 if self.md == "md5" else hashlib.sha1
        seq = struct.pack(">Q", self.seq)
        self.seq += 1
        if self.version == 0x0300:
            n = 48 if self.md == "md5" else 40
            inner = md(self.mac_secret + b"\x36" * n + seq + bytes([ctype]) + struct.pack(">H", len(data)) + data).digest()
            return md(self.mac_secret + b"\x5c" * n + inner).digest()
        hdr = seq + bytes([ctype]) + struct.pack(">HH", self.version, len(data))
        return hmac.new(self.mac_secret, hdr + data, md).digest()

    def protect(self, ctype, data):
        if self.comp:
            data = self.comp.compress(data) + self.comp.flush(zlib.Z_SYNC_FLUSH)
        body = data + self.mac(ctype, data)
        if self.ivlen:
            pad = self.ivlen - (len(body) + 1) % self.ivlen
            body += bytes([pad]) * (pad + 1)
            if self.version >= 0x0302:
                # TLS 1.1+: every record carries its own IV in front.
                iv = rnd(self.ivlen, b"iv" + struct.pack(">Q", self.seq))
                return iv + new_cipher(self.kind, self.key, iv).update(body)
        return self.enc.update(body)


def record(ctype, version, body):
    return bytes([ctype]) + struct.pack(">HH", version, len(body)) + body


def hs(msg_type, body):
    return bytes([msg_type]) + struct.pack(">I", len(body))[1:] + body


# ---- TCP and pcap -------------------------------------------------------------

class Pcap:
    def __init__(self, path, cport, sport=443):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.t = 1700000000.0
        self.ends = {"c": [cport, 1000], "s": [sport, 500000]}

    def frame(self, src, flags, payload=b""):
        dst = "s" if src == "c" else "c"
        sport, seq = self.ends[src]
        dport, ack = self.ends[dst]
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        eth = b"\x00" * 12 + b"\x08\x00"
        pkt = eth + ip + tcp + payload
        self.t += 0.001
        sec = int(self.t)
        self.f.write(struct.pack("<IIII", sec, int((self.t - sec) * 1e6), len(pkt), len(pkt)) + pkt)
        self.ends[src][1] = (seq + len(payload) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF

    def open(self):
        self.frame("c", 0x02)
        self.frame("s", 0x12)
        self.frame("c", 0x10)

    def send(self, src, data):
        self.frame(src, 0x18, data)
        self.frame("s" if src == "c" else "c", 0x10)  # the peer acknowledges

    def close(self):
        self.frame("c", 0x11)
        self.frame("s", 0x11)
        self.frame("c", 0x10)
        self.f.close()


# ---- SSL 3.0 / TLS ---------------------------------------------------------------

def ssl3_finished(transcript, master, sender):
    out = b""
    for md, n in ((hashlib.md5, 48), (hashlib.sha1, 40)):
        inner = md(transcript + sender + master + b"\x36" * n).digest()
        out += md(master + b"\x5c" * n + inner).digest()
    return out


def finished(version, transcript, master, client):
    if version == 0x0300:
        return ssl3_finished(transcript, master, b"CLNT" if client else b"SRVR")
    label = b"client finished" if client else b"server finished"
    if version == 0x0303:
        return tls12_prf(master, label, hashlib.sha256(transcript).digest(), 12)
    return tls10_prf(master, label, hashlib.md5(transcript).digest() + hashlib.sha1(transcript).digest(), 12)


def tls_connection(name, version, suite, cport, compress=False, ssl2_hello=False):
    kind, keylen, final_keylen, ivlen, md, export = SUITES[suite]
    maclen = 16 if md == "md5" else 20
    tag = name.encode()
    crand, srand = rnd(32, tag + b"c"), rnd(32, tag + b"s")
    session_id = rnd(32, tag + b"id")
    p = Pcap(os.path.join(OUT, "legacy-" + name + ".pcap"), cport)
    p.open()
    comp_methods = b"\x01\x00" if compress else b"\x00"
    if ssl2_hello:
        challenge = crand[16:]
        crand = b"\x00" * 16 + challenge  # right-aligned into the 32-byte random
        specs = b"\x00" + struct.pack(">H", suite)
        msg = b"\x01" + struct.pack(">HHHH", version, len(specs), 0, len(challenge)) + specs + challenge
        transcript = msg
        p.send("c", struct.pack(">H", 0x8000 | len(msg)) + msg)
    else:
        body = struct.pack(">H", version) + crand + b"\x00" + struct.pack(">HH", 2, suite) + bytes([len(comp_methods)]) + comp_methods
        msg = hs(1, body)
        transcript = msg
        p.send("c", record(22, 0x0301 if version > 0x0300 else 0x0300, msg))
    sh = hs(2, struct.pack(">H", version) + srand + b"\x20" + session_id + struct.pack(">H", suite) + (b"\x01" if compress else b"\x00"))
    cert = hs(11, struct.pack(">I", len(CERT_DER) + 3)[1:] + struct.pack(">I", len(CERT_DER))[1:] + CERT_DER)
    done = hs(14, b"")
    transcript += sh + cert + done
    p.send("s", record(22, version, sh + cert + done))

    pms = struct.pack(">H", version) + rnd(46, tag + b"pms")
    enc = rsa_encrypt(pms)
    cke = hs(16, enc if version == 0x0300 else struct.pack(">H", len(enc)) + enc)
    transcript += cke
    if version == 0x0300:
        master = ssl3_prf(pms, crand + srand, 48)
        block = ssl3_prf(master, srand + crand, 2 * (maclen + keylen + ivlen))
    elif version == 0x0303:
        master = tls12_prf(pms, b"master secret", crand + srand, 48)
        block = tls12_prf(master, b"key expansion", srand + crand, 2 * (maclen + keylen + ivlen))
    else:
        master = tls10_prf(pms, b"master secret", crand + srand, 48)
        block = tls10_prf(master, b"key expansion", srand + crand, 2 * (maclen + keylen + ivlen))
    cmac, smac = block[:maclen], block[maclen:2 * maclen]
    ckey, skey = block[2 * maclen:2 * maclen + keylen], block[2 * maclen + keylen:2 * maclen + 2 * keylen]
    civ = block[2 * maclen + 2 * keylen:2 * maclen + 2 * keylen + ivlen]
    siv = block[2 * maclen + 2 * keylen + ivlen:2 * maclen + 2 * keylen + 2 * ivlen]
    if export:  # SSL 3.0 export: MD5 of the short key and the randoms
        ckey = hashlib.md5(ckey + crand + srand).digest()[:final_keylen]
        skey = hashlib.md5(skey + srand + crand).digest()[:final_keylen]
    cdir = Direction(version, suite, cmac, ckey, civ, compress)
    sdir = Direction(version, suite, smac, skey, siv, compress)

    cfin = hs(20, finished(version, transcript, master, True))
    p.send("c", record(22, version, cke) + record(20, version, b"\x01") + record(22, version, cdir.protect(22, cfin)))
    transcript += cfin
    sfin = hs(20, finished(version, transcript, master, False))
    p.send("s", record(20, version, b"\x01") + record(22, version, sdir.protect(22, sfin)))
    for line in CLIENT_DATA:
        p.send("c", record(23, version, cdir.protect(23, line)))
        p.send("s", record(23, version, sdir.protect(23, line[::-1])))
    p.send("c", record(21, version, cdir.protect(21, b"\x01\x00")))
    p.send("s", record(21, version, sdir.protect(21, b"\x01\x00")))
    p.close()


# ---- SSL 2.0 -------------------------------------------------------------------------

SSL2_KINDS = {"rc4": (b"\x01\x00\x80", 16, 0), "3des": (b"\x07\x00\xc0", 24, 8)}


def ssl2_connection(name, kind, cport):
    spec, keylen, ivlen = SSL2_KINDS[kind]
    tag = name.encode()
    challenge, conn_id, master = rnd(16, tag + b"ch"), rnd(16, tag + b"cid"), rnd(keylen, tag + b"mk")
    key_arg = rnd(ivlen, tag + b"iv") if ivlen else b""
    p = Pcap(os.path.join(OUT, "legacy-" + name + ".pcap"), cport)
    p.open()
    seq = {"c": 0, "s": 0}

    def clear(src, msg):
        seq[src] += 1
        p.send(src, struct.pack(">H", 0x8000 | len(msg)) + msg)

    mat = b""
    for i in range((2 * keylen + 15) // 16):
        mat += hashlib.md5(master + str(i).encode() + challenge + conn_id).digest()
    read_key, write_key = mat[:keylen], mat[keylen:2 * keylen]
    enc = {"c": new_cipher(kind, write_key, key_arg), "s": new_cipher(kind, read_key, key_arg)}
    secret = {"c": write_key, "s": read_key}

    def sealed(src, msg):
        padlen = (-(16 + len(msg))) % 8 if ivlen else 0
        padded = msg + b"\x00" * padlen
        mac = hashlib.md5(secret[src] + padded + struct.pack(">I", seq[src])).digest()
        seq[src] += 1
        body = enc[src].update(mac + padded)
        if ivlen:
            p.send(src, struct.pack(">HB", len(body), padlen) + body)
        else:
            p.send(src, struct.pack(">H", 0x8000 | len(body)) + body)

    specs = spec
    clear("c", b"\x01" + struct.pack(">HHHH", 2, len(specs), 0, len(challenge)) + specs + challenge)
    clear("s", b"\x04\x00\x01" + struct.pack(">HHHH", 2, len(CERT_DER), len(specs), len(conn_id)) + CERT_DER + specs + conn_id)
    encrypted = rsa_encrypt(master)
    clear("c", b"\x02" + spec + struct.pack(">HHH", 0, len(encrypted), len(key_arg)) + encrypted + key_arg)
    sealed("c", b"\x03" + conn_id)
    sealed("s", b"\x05" + challenge)
    sealed("s", b"\x06" + rnd(16, tag + b"sid"))
    for line in CLIENT_DATA:
        sealed("c", line)
        sealed("s", line[::-1])
    p.close()


tls_connection("ssl3-rc4-md5", 0x0300, 0x0004, 40001)
tls_connection("ssl3-3des", 0x0300, 0x000A, 40002)
tls_connection("ssl3-rc4-export", 0x0300, 0x0003, 40003)
tls_connection("tls10-rc4-sha-deflate", 0x0301, 0x0005, 40004, compress=True)
tls_connection("tls12-3des", 0x0303, 0x000A, 40005)
tls_connection("ssl2hello-tls10-aes", 0x0301, 0x002F, 40006, ssl2_hello=True)
ssl2_connection("ssl2-rc4", "rc4", 40007)
ssl2_connection("ssl2-3des", "3des", 40008)
with open(os.path.join(OUT, "legacy.txt"), "wb") as f:
    f.write(b"".join(CLIENT_DATA))
