package endproto

import (
	"crypto/sha256"
	"encoding/binary"
)

// Payload produces the test payload every end of the interoperability tests sends: block i is
// SHA-256(seed || i as 8 bytes big-endian), the blocks concatenated and cut at the length. Each
// stack has SHA-256 at hand, so all of them produce the same bytes from the same seed.
type Payload struct {
	seed    []byte
	counter uint64
	block   []byte
}

func NewPayload(seed string) *Payload { return &Payload{seed: []byte(seed)} }

// Fill writes the next len(p) bytes of the payload into p.
func (g *Payload) Fill(p []byte) {
	for len(p) > 0 {
		if len(g.block) == 0 {
			h := sha256.New()
			h.Write(g.seed)
			var n [8]byte
			binary.BigEndian.PutUint64(n[:], g.counter)
			h.Write(n[:])
			g.block = h.Sum(nil)
			g.counter++
		}
		c := copy(p, g.block)
		g.block = g.block[c:]
		p = p[c:]
	}
}
