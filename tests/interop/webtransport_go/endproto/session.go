package endproto

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"sync"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/quic-go/http3"
	"github.com/quic-go/webtransport-go"
)

// LoadTLS is an end's client configuration: its certificate and the CA its edge's chains to.
func LoadTLS(certFile, keyFile, caFile, serverName string) (*tls.Config, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, fmt.Errorf("client certificate: %w", err)
	}
	caPEM, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(caPEM) {
		return nil, fmt.Errorf("no CA certificate in %s", caFile)
	}
	return &tls.Config{
		RootCAs:    roots,
		ServerName: serverName,
		NextProtos: []string{http3.NextProtoH3},
		// crypto/tls sends no certificate at all when the server's list of acceptable CAs does
		// not name our issuer; present ours whatever the list says, so that the edge, not the
		// client, decides.
		GetClientCertificate: func(*tls.CertificateRequestInfo) (*tls.Certificate, error) {
			return &cert, nil
		},
	}, nil
}

// Dial opens a WebTransport session to the edge at addr. `local`, when set, is the UDP socket to
// send from (the caller closes it after the connection); else quic-go opens one of its own.
// The returned connection is the session's QUIC connection, for closing it at once.
func Dial(ctx context.Context, addr string, tlsConf *tls.Config, local net.PacketConn) (*webtransport.Session, *quic.Conn, error) {
	var qconn *quic.Conn
	// The Dialer waits for the server's SETTINGS without watching the connection: when the edge
	// refuses our certificate (after our side of the handshake is done), Dial would sit until
	// its deadline. Ending the dial when the connection ends makes the refusal prompt.
	dialCtx, cancelDial := context.WithCancelCause(ctx)
	defer cancelDial(nil)
	d := webtransport.Dialer{
		TLSClientConfig: tlsConf,
		QUICConfig:      &quic.Config{EnableDatagrams: true, EnableStreamResetPartialDelivery: true},
		DialAddr: func(ctx context.Context, addr string, tlsCfg *tls.Config, cfg *quic.Config) (*quic.Conn, error) {
			var c *quic.Conn
			var err error
			if local == nil {
				c, err = quic.DialAddrEarly(ctx, addr, tlsCfg, cfg)
			} else {
				var udp *net.UDPAddr
				if udp, err = net.ResolveUDPAddr("udp", addr); err == nil {
					c, err = quic.DialEarly(ctx, local, udp, tlsCfg, cfg)
				}
			}
			if err == nil {
				qconn = c
				context.AfterFunc(c.Context(), func() { cancelDial(context.Cause(c.Context())) })
			}
			return c, err
		},
	}
	rsp, sess, err := d.Dial(dialCtx, "https://"+addr+"/", http.Header{})
	if err != nil {
		if rsp != nil {
			return nil, nil, fmt.Errorf("connect failed: status %d: %w", rsp.StatusCode, err)
		}
		return nil, nil, fmt.Errorf("connect failed: %w", err)
	}
	return sess, qconn, nil
}

// Streams collects the bidirectional streams the edge opens, by QUIC stream id.
type Streams struct {
	mu      sync.Mutex
	byID    map[uint64]*webtransport.Stream
	changed chan struct{}
	err     error
}

func AcceptStreams(ctx context.Context, sess *webtransport.Session) *Streams {
	st := &Streams{byID: map[uint64]*webtransport.Stream{}, changed: make(chan struct{})}
	go func() {
		for {
			s, err := sess.AcceptStream(ctx)
			var id uint64
			if err == nil {
				id, err = QUICStreamID(s, false)
			}
			st.mu.Lock()
			if err != nil {
				st.err = err
			} else {
				st.byID[id] = s
			}
			close(st.changed)
			st.changed = make(chan struct{})
			st.mu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	return st
}

// First returns the first stream the edge opened: the control stream.
func (st *Streams) First(ctx context.Context) (*webtransport.Stream, uint64, error) {
	for {
		st.mu.Lock()
		for id, s := range st.byID {
			delete(st.byID, id)
			st.mu.Unlock()
			return s, id, nil
		}
		err, changed := st.err, st.changed
		st.mu.Unlock()
		if err != nil {
			return nil, 0, err
		}
		select {
		case <-ctx.Done():
			return nil, 0, errors.New("timed out waiting for the control stream")
		case <-changed:
		}
	}
}

// ByStreamID waits for the edge's stream with this id and takes it.
func (st *Streams) ByStreamID(ctx context.Context, id uint64) (*webtransport.Stream, error) {
	for {
		st.mu.Lock()
		s, ok := st.byID[id]
		if ok {
			delete(st.byID, id)
		}
		err, changed := st.err, st.changed
		st.mu.Unlock()
		if ok {
			return s, nil
		}
		if err != nil {
			return nil, err
		}
		select {
		case <-ctx.Done():
			return nil, fmt.Errorf("timed out waiting for the edge's stream %d", id)
		case <-changed:
		}
	}
}
