#!/usr/bin/python3
"""Wire-format peer for the DNS codec tests, backed by dnspython.

Usage: dnspython_peer.py MODE < requests > answers, one line per request.

  produce   zone-file line -> "<hex of a response carrying that record>\t<the
            record's text>". Types the codec keeps as raw data are shown in
            the generic form of RFC 3597.
  check     "<hex>\t<text>" -> "ok", or what differs: the message must parse,
            its single answer record must print as <text>, and <text> must
            read back to the same record.
  describe  "<hex>" -> a one-line summary of the whole message.
  messages  (no input) -> "<label>\t<hex>" for a fixed set of messages.
"""

import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

# Types the codec decodes into typed data; every other type it keeps raw.
TYPED = {"A", "AAAA", "CNAME", "NS", "PTR", "MX", "TXT", "SOA", "SRV", "SVCB", "HTTPS"}


def record_text(rrset):
    rdtype = dns.rdatatype.to_text(rrset.rdtype)
    lines = []
    for rd in rrset:
        if rdtype in TYPED and not (rdtype in ("A", "AAAA") and rrset.rdclass != dns.rdataclass.IN):
            data = rd.to_text()
        else:
            wire = rd.to_wire()
            data = "\\# %d %s" % (len(wire), wire.hex()) if wire else "\\# 0"
        lines.append("%s %d %s %s %s" % (rrset.name, rrset.ttl,
                                         dns.rdataclass.to_text(rrset.rdclass), rdtype, data))
    return "\n".join(lines)


def parse_line(line):
    name, ttl, rdclass, rdtype, rest = line.split(" ", 4)
    return dns.rrset.from_text(name, int(ttl), rdclass, rdtype, rest)


def produce(line):
    rrset = parse_line(line)
    msg = dns.message.Message(id=0x4242)
    msg.flags = dns.flags.QR | dns.flags.RD | dns.flags.RA
    msg.question.append(dns.rrset.RRset(rrset.name, rrset.rdclass, rrset.rdtype))
    msg.answer.append(rrset)
    return msg.to_wire().hex() + "\t" + record_text(rrset)


def check(line):
    wire_hex, text = line.split("\t", 1)
    try:
        msg = dns.message.from_wire(bytes.fromhex(wire_hex))
    except Exception as e:  # noqa: BLE001 - report any parse failure
        return "dnspython cannot parse: %r" % (e,)
    if len(msg.answer) != 1 or len(msg.answer[0]) != 1:
        return "expected one answer record, got %r" % (msg.answer,)
    got = record_text(msg.answer[0])
    if got != text:
        return "text differs: %r" % (got,)
    expected = parse_line(text)
    if expected != msg.answer[0] or expected.ttl != msg.answer[0].ttl:
        return "record differs from its text: %r" % (expected.to_text(),)
    return "ok"


def describe(line):
    msg = dns.message.from_wire(bytes.fromhex(line))
    parts = ["id=%d" % msg.id, "flags=%s" % dns.flags.to_text(msg.flags),
             "opcode=%d" % msg.opcode(), "rcode=%s" % dns.rcode.to_text(msg.rcode())]
    if msg.edns >= 0:
        opts = []
        for o in msg.options:
            if isinstance(o, dns.edns.ECSOption):
                opts.append("ecs:%s/%d/%d" % (o.address, o.srclen, o.scopelen))
            else:
                opts.append("%d:%s" % (o.otype, o.to_wire().hex()))
        parts.append("edns=%d/%d%s[%s]" % (msg.edns, msg.payload,
                                           "/do" if msg.ednsflags & dns.flags.DO else "",
                                           ",".join(opts)))
    parts.append("q=" + ",".join("%s %s %s" % (q.name, dns.rdataclass.to_text(q.rdclass),
                                                dns.rdatatype.to_text(q.rdtype)) for q in msg.question))
    for label, section in (("an", msg.answer), ("ns", msg.authority), ("ar", msg.additional)):
        parts.append(label + "=" + ",".join(record_text(r).replace("\n", ",") for r in section))
    return " ".join(parts)


def messages():
    out = []
    q = dns.message.make_query("www.example.com", "AAAA", use_edns=0, payload=1232,
                               want_dnssec=True,
                               options=[dns.edns.ECSOption("203.0.113.0", 24),
                                        dns.edns.GenericOption(10, b"\x01" * 8)])
    q.id = 0x1111
    out.append(("query_ecs", q))

    r = dns.message.Message(id=0x2222)
    r.flags = dns.flags.QR | dns.flags.AA | dns.flags.RD | dns.flags.RA
    r.set_rcode(dns.rcode.NXDOMAIN)
    r.question.append(dns.rrset.RRset(dns.name.from_text("nope.example.com."), 1, 1))
    r.authority.append(dns.rrset.from_text(
        "example.com.", 900, "IN", "SOA",
        "ns1.example.com. hostmaster.example.com. 7 7200 3600 1209600 300"))
    out.append(("nxdomain_soa", r))

    r = dns.message.Message(id=0x3333)
    r.flags = dns.flags.QR | dns.flags.RD | dns.flags.RA | dns.flags.AD
    r.use_edns(0, 0, 1232, options=[dns.edns.GenericOption(12, b"\x00" * 5)])
    r.question.append(dns.rrset.RRset(dns.name.from_text("www.example.com."), 1, 1))
    r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "CNAME", "cdn.example.net."))
    r.answer.append(dns.rrset.from_text("cdn.example.net.", 60, "IN", "A", "192.0.2.1", "192.0.2.2"))
    r.authority.append(dns.rrset.from_text("example.net.", 3600, "IN", "NS", "ns1.example.net."))
    r.additional.append(dns.rrset.from_text("ns1.example.net.", 3600, "IN", "AAAA", "2001:db8::53"))
    out.append(("multi_section", r))

    r = dns.message.Message(id=0x4444)
    r.flags = dns.flags.QR | dns.flags.TC | dns.flags.RD
    r.question.append(dns.rrset.RRset(dns.name.from_text("big.example."), 1, 16))
    out.append(("truncated", r))

    r = dns.message.Message(id=0x5555)
    r.flags = dns.flags.QR
    r.use_edns(0, 0, 4096)
    r.set_rcode(dns.rcode.BADVERS)
    out.append(("badvers", r))
    return ["%s\t%s" % (label, m.to_wire().hex()) for label, m in out]


def main():
    mode = sys.argv[1]
    if mode == "messages":
        print("\n".join(messages()))
        return
    handler = {"produce": produce, "check": check, "describe": describe}[mode]
    for line in sys.stdin.read().splitlines():
        if line:
            print(handler(line))


if __name__ == "__main__":
    main()
