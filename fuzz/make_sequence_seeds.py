# Writes the seed inputs of the sequence fuzzer into corpus/sequence/: an op
# byte, then its arguments (a byte below 64 is that small number).  Op 24
# scribbles: target (0 table, 1..6 memory 0..5), which word, its index
# argument (and word byte), the value argument, the kind of value.
import os
def small(n): assert 0 <= n < 64; return bytes([n])
def raw(n): return bytes([0xC0]) + (n & 0xffffffff).to_bytes(4, 'little')
def entry(k, src, soff, dst, doff, length):
    return bytes([16, k, 0x05, src + 1]) + soff + bytes([dst + 1]) + doff + length
def reg_out(key, start, length, mode, dirn, timeout, buf):
    b = bytes([1]) + small(key) + start + length + bytes([mode, dirn])
    b += bytes([0]) if timeout is None else bytes([1]) + timeout
    b += bytes([1]) + buf + small(0)
    return b
seeds = {
 'write_read': entry(0, 0, small(0), 1, small(0), small(8)) + bytes([17, 1]) + bytes([0, 1])
   + reg_out(1, small(0), small(8), 2, 1, small(50), bytes(range(8)))
   + reg_out(2, small(4), small(8), 4, 2, None, bytes(8)) + bytes([4]) + bytes([0, 0])
   + bytes([5]) + small(0) + small(8) + bytes(range(10, 18))
   + bytes([15]) + small(60) + bytes([22, 2]) + bytes([8]) + small(0) + small(12) + bytes(12) + bytes([1]),
 'bits_touch': entry(0, 0, small(2), 1, raw(4090), small(16)) + bytes([17, 1])
   + bytes([6]) + small(17) + small(40) + bytes([0xAA] * 5) + bytes([7]) + small(2) + small(20) + raw(0x101),
 'many_ranges': bytes([0, 1, 23, 2, 3, 255, 23, 1, 1, 255, 3]) + small(1) + bytes([0, 0])
   + entry(1, 0, small(0), 1, small(0), raw(4096)) + bytes([17, 2])
   + bytes([5]) + small(0) + raw(300) + bytes(300),
 # Registrations and writes over a memory another process scribbles on: the
 # free descriptor head, a byte's range list, a node's link, a range's mode.
 'scribbles': entry(0, 0, small(0), 1, small(0), small(8)) + bytes([17, 1]) + bytes([22, 2])
   + reg_out(1, small(0), small(8), 4, 0, None, bytes(8))
   + bytes([24, 2, 0]) + small(0) + small(5) + bytes([0])
   + reg_out(2, small(2), small(4), 2, 0, None, bytes(4))
   + bytes([24, 2, 6]) + small(3) + bytes([3]) + small(0) + bytes([1])
   + bytes([24, 2, 5]) + small(0) + bytes([1]) + small(0) + bytes([1])
   + bytes([24, 2, 4]) + small(1) + bytes([4]) + small(4) + bytes([2])
   + bytes([5]) + small(0) + small(8) + bytes(range(20, 28))
   + bytes([3]) + small(1) + bytes([3]) + small(2),
 # A process that registered as one protocol and then acts as another links
 # its next range into that protocol's list, not into its free list.
 'other_protocol': bytes([22, 2]) + reg_out(1, small(0), small(1), 2, 0, None, bytes(1))
   + bytes([22, 1]) + b''.join(reg_out(2, small(s), small(1), 2, 0, None, bytes(1)) for s in range(4))
   + bytes([22, 2]) + reg_out(3, small(10), small(1), 2, 0, None, bytes(1)),
 'status_swap': bytes([10]) + raw(500) + small(12) + bytes(12) + bytes([11]) + raw(-3) + small(8) + raw(0x1a5)
   + bytes([12]) + raw(4095) + bytes([1]) + bytes([13, 1]) + raw(510) + small(2) + bytes(2)
   + bytes([14, 2]) + small(8) + bytes(range(8)),
}
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'sequence')
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
