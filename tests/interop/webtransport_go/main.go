// An end on webtransport-go for the interoperability tests: it connects to an edge with its client
// certificate, speaks the control protocol, opens (--open) or accepts (--accept) one channel,
// sends a generated payload while it receives the peer's, checks what arrived by SHA-256, closes
// the channel and the connection, and prints one JSON line with what it sent and received.
// Exit status 0 when all of that worked, 1 on any failure (the reason on standard error), 2 on
// bad usage.
package main

import (
	"context"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"runtime/debug"
	"strconv"
	"sync"
	"time"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/quic-go/http3"
	"github.com/quic-go/webtransport-go"
)

type options struct {
	edge, cert, key, ca, serverName string
	open                            string
	accept                          bool
	instance                        string
	sendBytes                       int64
	sendSeed                        string
	expectBytes                     int64
	expectSHA256                    string
	timeout                         time.Duration
	streamIDSkew                    uint64
}

type result struct {
	Stack          string `json:"stack"`
	Role           string `json:"role"`
	SentBytes      int64  `json:"sent_bytes"`
	SentSHA256     string `json:"sent_sha256"`
	ReceivedBytes  int64  `json:"received_bytes"`
	ReceivedSHA256 string `json:"received_sha256"`
}

func note(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "webtransport-go end: "+format+"\n", args...)
}

func stackName() string {
	if info, ok := debug.ReadBuildInfo(); ok {
		for _, dep := range info.Deps {
			if dep.Path == "github.com/quic-go/webtransport-go" {
				return "webtransport-go " + dep.Version
			}
		}
	}
	return "webtransport-go (unknown version)"
}

func newInstanceID() string {
	var b [16]byte
	_, _ = rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	h := hex.EncodeToString(b[:])
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:32]
}

// streams collects the bidirectional streams the edge opens, by QUIC stream id.
type streams struct {
	mu      sync.Mutex
	byID    map[uint64]*webtransport.Stream
	changed chan struct{}
	err     error
}

func acceptStreams(ctx context.Context, sess *webtransport.Session) *streams {
	st := &streams{byID: map[uint64]*webtransport.Stream{}, changed: make(chan struct{})}
	go func() {
		for {
			s, err := sess.AcceptStream(ctx)
			var id uint64
			if err == nil {
				id, err = quicStreamID(s, false)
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

// first returns the first stream the edge opened: the control stream.
func (st *streams) first(ctx context.Context) (*webtransport.Stream, uint64, error) {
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

func (st *streams) byStreamID(ctx context.Context, id uint64) (*webtransport.Stream, error) {
	for {
		st.mu.Lock()
		s, ok := st.byID[id]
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

// exchange sends the payload and receives the peer's at the same time.
func exchange(ctx context.Context, s *webtransport.Stream, opt options, res *result) error {
	if deadline, ok := ctx.Deadline(); ok {
		_ = s.SetDeadline(deadline)
	}
	var wg sync.WaitGroup
	var sendErr, recvErr error
	wg.Add(2)
	go func() {
		defer wg.Done()
		gen, h := newPayload(opt.sendSeed), sha256.New()
		buf := make([]byte, 64*1024)
		for left := opt.sendBytes; left > 0; {
			n := int64(len(buf))
			if left < n {
				n = left
			}
			gen.fill(buf[:n])
			h.Write(buf[:n])
			if _, err := s.Write(buf[:n]); err != nil {
				sendErr = fmt.Errorf("send failed: %w", err)
				return
			}
			left -= n
			res.SentBytes += n
		}
		if err := s.Close(); err != nil {
			sendErr = fmt.Errorf("finishing the channel stream failed: %w", err)
			return
		}
		res.SentSHA256 = hex.EncodeToString(h.Sum(nil))
	}()
	go func() {
		defer wg.Done()
		h := sha256.New()
		n, err := io.Copy(h, s)
		res.ReceivedBytes = n
		res.ReceivedSHA256 = hex.EncodeToString(h.Sum(nil))
		if err != nil {
			recvErr = fmt.Errorf("receive failed after %d bytes: %w", n, err)
		}
	}()
	wg.Wait()
	return errors.Join(sendErr, recvErr)
}

func checkReceived(opt options, res *result) error {
	if res.ReceivedBytes != opt.expectBytes || res.ReceivedSHA256 != opt.expectSHA256 {
		return fmt.Errorf("received %d bytes with SHA-256 %s, expected %d bytes with SHA-256 %s",
			res.ReceivedBytes, res.ReceivedSHA256, opt.expectBytes, opt.expectSHA256)
	}
	return nil
}

func isOpenResponse(instance string) func(string) bool {
	return func(m string) bool {
		kind, _ := header(m, "Request")
		id, _ := header(m, "Channel-Instance-Id")
		return kind == "OpenChannel" && id == instance
	}
}

func runOpener(ctx context.Context, opt options, ctl *control, st *streams, res *result) error {
	instance := opt.instance
	if instance == "" {
		instance = newInstanceID()
	}
	if err := ctl.send(openRequest(opt.open, instance)); err != nil {
		return fmt.Errorf("cannot send the open request: %w", err)
	}
	m, err := ctl.next(ctx, "the open response", isOpenResponse(instance))
	if err != nil {
		return err
	}
	if code := status(m); code != 200 {
		return fmt.Errorf("channel refused (status %d)", code)
	}
	sendID, _ := header(m, "Send-Stream-Id")
	id, err := strconv.ParseUint(sendID, 10, 64)
	if err != nil {
		return fmt.Errorf("open response with a bad Send-Stream-Id %q", sendID)
	}
	s, err := st.byStreamID(ctx, id+opt.streamIDSkew)
	if err != nil {
		return err
	}
	note("channel open on stream %d", id)
	if err := exchange(ctx, s, opt, res); err != nil {
		return err
	}
	if err := checkReceived(opt, res); err != nil {
		return err
	}
	if err := ctl.send(closeRequest(opt.open, instance)); err != nil {
		return fmt.Errorf("cannot send the close request: %w", err)
	}
	m, err = ctl.next(ctx, "the close response", func(m string) bool {
		kind, _ := header(m, "Request")
		return kind == "CloseChannel" || status(m) == 404
	})
	if err != nil {
		return err
	}
	if code := status(m); code != 200 {
		return fmt.Errorf("close refused (status %d)", code)
	}
	if id, _ := header(m, "Channel-Instance-Id"); id != instance {
		return fmt.Errorf("close response for instance %q, ours is %q", id, instance)
	}
	note("channel closed")
	return nil
}

func runAcceptor(ctx context.Context, opt options, sess *webtransport.Session, ctl *control, res *result) error {
	m, err := ctl.next(ctx, "an open request", func(m string) bool {
		return len(m) >= 14 && m[:14] == "POST /channel/"
	})
	if err != nil {
		return err
	}
	instance, ok := header(m, "Channel-Instance-Id")
	if !ok {
		return errors.New("open request without Channel-Instance-Id")
	}
	s, err := sess.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("cannot open the channel stream: %w", err)
	}
	id, err := quicStreamID(s, true)
	if err != nil {
		return err
	}
	exchanged := make(chan error, 1)
	// webtransport-go sends the stream header with the first write, so the edge sees the stream
	// once the payload starts; it waits for it after our answer.
	go func() { exchanged <- exchange(ctx, s, opt, res) }()
	if err := ctl.send(openResponse(instance, id+opt.streamIDSkew)); err != nil {
		return fmt.Errorf("cannot send the open response: %w", err)
	}
	note("channel open on stream %d", id)
	closeReq, err := ctl.next(ctx, "the close request", func(m string) bool {
		return len(m) >= 16 && m[:16] == "DELETE /channel/"
	})
	if err != nil {
		return err
	}
	_ = closeReq
	// Our direction and the peer's must be complete before we answer, or the close would overtake
	// the data still on its way.
	select {
	case err := <-exchanged:
		if err != nil {
			return err
		}
	case <-ctx.Done():
		return errors.New("timed out finishing the data before the close")
	}
	if err := checkReceived(opt, res); err != nil {
		return err
	}
	if err := ctl.send(closeResponse(instance)); err != nil {
		return fmt.Errorf("cannot send the close response: %w", err)
	}
	note("channel closed")
	return nil
}

func loadTLS(opt options) (*tls.Config, error) {
	cert, err := tls.LoadX509KeyPair(opt.cert, opt.key)
	if err != nil {
		return nil, fmt.Errorf("client certificate: %w", err)
	}
	caPEM, err := os.ReadFile(opt.ca)
	if err != nil {
		return nil, err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(caPEM) {
		return nil, fmt.Errorf("no CA certificate in %s", opt.ca)
	}
	return &tls.Config{
		RootCAs:    roots,
		ServerName: opt.serverName,
		NextProtos: []string{http3.NextProtoH3},
		// crypto/tls sends no certificate at all when the server's list of acceptable CAs does
		// not name our issuer; present ours whatever the list says, so that the edge, not the
		// client, decides.
		GetClientCertificate: func(*tls.CertificateRequestInfo) (*tls.Certificate, error) {
			return &cert, nil
		},
	}, nil
}

func run(opt options) (res result, err error) {
	res = result{Stack: stackName(), Role: map[bool]string{true: "acceptor", false: "opener"}[opt.accept]}
	ctx, cancel := context.WithTimeout(context.Background(), opt.timeout)
	defer cancel()
	tlsConf, err := loadTLS(opt)
	if err != nil {
		return res, err
	}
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
			c, err := quic.DialAddrEarly(ctx, addr, tlsCfg, cfg)
			if err == nil {
				qconn = c
				context.AfterFunc(c.Context(), func() { cancelDial(context.Cause(c.Context())) })
			}
			return c, err
		},
	}
	rsp, sess, err := d.Dial(dialCtx, "https://"+opt.edge+"/", http.Header{})
	if err != nil {
		if rsp != nil {
			return res, fmt.Errorf("connect failed: status %d: %w", rsp.StatusCode, err)
		}
		return res, fmt.Errorf("connect failed: %w", err)
	}
	defer func() {
		_ = sess.CloseWithError(0, "")
		// Close the connection ourselves (webtransport-go does it in the background once the
		// session has ended, which a process that exits next may not live to see).
		_ = qconn.CloseWithError(quic.ApplicationErrorCode(http3.ErrCodeNoError), "")
	}()
	st := acceptStreams(ctx, sess)
	controlStream, controlID, err := st.first(ctx)
	if err != nil {
		return res, fmt.Errorf("no control stream from the edge: %w", err)
	}
	note("connected, control stream %d", controlID)
	ctl := newControl(controlStream)
	if opt.accept {
		err = runAcceptor(ctx, opt, sess, ctl, &res)
	} else {
		err = runOpener(ctx, opt, ctl, st, &res)
	}
	if err != nil {
		return res, err
	}
	fctx, fcancel := context.WithTimeout(ctx, 5*time.Second)
	defer fcancel()
	if err := ctl.finish(fctx); err != nil {
		note("%v", err)
	}
	return res, nil
}

func main() {
	var opt options
	flag.StringVar(&opt.edge, "edge", "", "edge address HOST:PORT")
	flag.StringVar(&opt.cert, "cert", "", "client certificate (PEM)")
	flag.StringVar(&opt.key, "key", "", "client private key (PEM)")
	flag.StringVar(&opt.ca, "ca", "", "CA certificates the edge's certificate chains to (PEM)")
	flag.StringVar(&opt.serverName, "server-name", "localhost", "name checked in the edge's certificate")
	flag.StringVar(&opt.open, "open", "", "open this channel as initiator")
	flag.BoolVar(&opt.accept, "accept", false, "accept one channel as responder")
	flag.StringVar(&opt.instance, "instance-id", "", "initiator instance id (default: random)")
	flag.Int64Var(&opt.sendBytes, "send-bytes", 0, "bytes of payload to send")
	flag.StringVar(&opt.sendSeed, "send-seed", "", "seed of the payload to send")
	flag.Int64Var(&opt.expectBytes, "expect-bytes", 0, "bytes expected from the peer")
	flag.StringVar(&opt.expectSHA256, "expect-sha256", "", "SHA-256 (hex) expected of the peer's payload")
	timeout := flag.Float64("timeout", 60, "give up after this many seconds")
	flag.Uint64Var(&opt.streamIDSkew, "stream-id-skew", 0,
		"test only: add this to the stream ids we announce and look up (a wrong id must fail)")
	version := flag.Bool("version", false, "print the WebTransport stack and version")
	flag.Parse()
	opt.timeout = time.Duration(*timeout * float64(time.Second))
	if *version {
		fmt.Println(stackName())
		return
	}
	if opt.edge == "" || opt.cert == "" || opt.key == "" || opt.ca == "" || (opt.open == "") == !opt.accept {
		fmt.Fprintln(os.Stderr, "usage: --edge HOST:PORT --cert F --key F --ca F (--open CHANNEL | --accept) ...")
		os.Exit(2)
	}
	res, err := run(opt)
	out, _ := json.Marshal(res)
	fmt.Println(string(out))
	if err != nil {
		note("%v", err)
		os.Exit(1)
	}
}
