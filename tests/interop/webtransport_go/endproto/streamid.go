package endproto

import (
	"errors"
	"fmt"
	"reflect"
	"unsafe"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/webtransport-go"
)

// The control protocol names a channel's stream by its QUIC stream id, and webtransport-go (v0.10
// and v0.11 alike) keeps the *quic.Stream under a Stream in unexported fields without an accessor.
// No wrapper can reach it either: *quic.Conn is a concrete type that webtransport-go opens and
// accepts streams on itself. So this is the one place that looks inside, by reflection: the send
// half's quic stream (Stream.sendStr.str), whose exported StreamID() gives the id. Should a later
// version move the field, this fails loudly instead of announcing a wrong id, and the bits that
// say who opened the stream are checked against what the caller expects.

var errStreamLayout = errors.New("webtransport-go's Stream no longer holds its QUIC stream at sendStr.str")

type streamIDer interface{ StreamID() quic.StreamID }

func unexportedField(v reflect.Value, name string) (reflect.Value, error) {
	f := v.FieldByName(name)
	if !f.IsValid() || !f.CanAddr() {
		return reflect.Value{}, errStreamLayout
	}
	return reflect.NewAt(f.Type(), unsafe.Pointer(f.UnsafeAddr())).Elem(), nil
}

// QUICStreamID returns the QUIC stream id of a bidirectional WebTransport stream. openedByClient
// says which side opened it (we are always the client): RFC 9000 puts that in bit 0 and the
// direction in bit 1, so a value read from the wrong place is unlikely to pass.
func QUICStreamID(s *webtransport.Stream, openedByClient bool) (uint64, error) {
	if s == nil {
		return 0, errors.New("no stream")
	}
	send, err := unexportedField(reflect.ValueOf(s).Elem(), "sendStr")
	if err != nil || send.Kind() != reflect.Pointer || send.IsNil() {
		return 0, errStreamLayout
	}
	inner, err := unexportedField(send.Elem(), "str")
	if err != nil || inner.Kind() != reflect.Interface || inner.IsNil() {
		return 0, errStreamLayout
	}
	q, ok := inner.Interface().(streamIDer)
	if !ok {
		return 0, errStreamLayout
	}
	id := uint64(q.StreamID())
	wantInitiator := uint64(1)
	if openedByClient {
		wantInitiator = 0
	}
	if id&0x2 != 0 || id&0x1 != wantInitiator {
		return 0, fmt.Errorf("stream id %d is not a bidirectional stream opened by the %s", id,
			map[bool]string{true: "client", false: "server"}[openedByClient])
	}
	return id, nil
}
