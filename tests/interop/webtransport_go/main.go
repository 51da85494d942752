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
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"runtime/debug"
	"strconv"
	"sync"
	"time"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/quic-go/http3"
	"github.com/quic-go/webtransport-go"

	"mossyconduit.test/interop/webtransport-go-end/endproto"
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
		gen, h := endproto.NewPayload(opt.sendSeed), sha256.New()
		buf := make([]byte, 64*1024)
		for left := opt.sendBytes; left > 0; {
			n := int64(len(buf))
			if left < n {
				n = left
			}
			gen.Fill(buf[:n])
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
		kind, _ := endproto.Header(m, "Request")
		id, _ := endproto.Header(m, "Channel-Instance-Id")
		return kind == "OpenChannel" && id == instance
	}
}

func runOpener(ctx context.Context, opt options, ctl *endproto.Control, st *endproto.Streams, res *result) error {
	instance := opt.instance
	if instance == "" {
		instance = newInstanceID()
	}
	if err := ctl.Send(endproto.OpenRequest(opt.open, instance)); err != nil {
		return fmt.Errorf("cannot send the open request: %w", err)
	}
	m, err := ctl.Next(ctx, "the open response", isOpenResponse(instance))
	if err != nil {
		return err
	}
	if code := endproto.Status(m); code != 200 {
		return fmt.Errorf("channel refused (status %d)", code)
	}
	sendID, _ := endproto.Header(m, "Send-Stream-Id")
	id, err := strconv.ParseUint(sendID, 10, 64)
	if err != nil {
		return fmt.Errorf("open response with a bad Send-Stream-Id %q", sendID)
	}
	s, err := st.ByStreamID(ctx, id+opt.streamIDSkew)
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
	if err := ctl.Send(endproto.CloseRequest(opt.open, instance)); err != nil {
		return fmt.Errorf("cannot send the close request: %w", err)
	}
	m, err = ctl.Next(ctx, "the close response", func(m string) bool {
		kind, _ := endproto.Header(m, "Request")
		return kind == "CloseChannel" || endproto.Status(m) == 404
	})
	if err != nil {
		return err
	}
	if code := endproto.Status(m); code != 200 {
		return fmt.Errorf("close refused (status %d)", code)
	}
	if id, _ := endproto.Header(m, "Channel-Instance-Id"); id != instance {
		return fmt.Errorf("close response for instance %q, ours is %q", id, instance)
	}
	note("channel closed")
	return nil
}

func runAcceptor(ctx context.Context, opt options, sess *webtransport.Session, ctl *endproto.Control, res *result) error {
	m, err := ctl.Next(ctx, "an open request", func(m string) bool {
		return len(m) >= 14 && m[:14] == "POST /channel/"
	})
	if err != nil {
		return err
	}
	instance, ok := endproto.Header(m, "Channel-Instance-Id")
	if !ok {
		return errors.New("open request without Channel-Instance-Id")
	}
	s, err := sess.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("cannot open the channel stream: %w", err)
	}
	id, err := endproto.QUICStreamID(s, true)
	if err != nil {
		return err
	}
	exchanged := make(chan error, 1)
	// webtransport-go sends the stream header with the first write, so the edge sees the stream
	// once the payload starts; it waits for it after our answer.
	go func() { exchanged <- exchange(ctx, s, opt, res) }()
	if err := ctl.Send(endproto.OpenResponse(instance, id+opt.streamIDSkew)); err != nil {
		return fmt.Errorf("cannot send the open response: %w", err)
	}
	note("channel open on stream %d", id)
	closeReq, err := ctl.Next(ctx, "the close request", func(m string) bool {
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
	if err := ctl.Send(endproto.CloseResponse(instance)); err != nil {
		return fmt.Errorf("cannot send the close response: %w", err)
	}
	note("channel closed")
	return nil
}

func run(opt options) (res result, err error) {
	res = result{Stack: stackName(), Role: map[bool]string{true: "acceptor", false: "opener"}[opt.accept]}
	ctx, cancel := context.WithTimeout(context.Background(), opt.timeout)
	defer cancel()
	tlsConf, err := endproto.LoadTLS(opt.cert, opt.key, opt.ca, opt.serverName)
	if err != nil {
		return res, err
	}
	sess, qconn, err := endproto.Dial(ctx, opt.edge, tlsConf, nil)
	if err != nil {
		return res, err
	}
	defer func() {
		_ = sess.CloseWithError(0, "")
		// Close the connection ourselves (webtransport-go does it in the background once the
		// session has ended, which a process that exits next may not live to see).
		_ = qconn.CloseWithError(quic.ApplicationErrorCode(http3.ErrCodeNoError), "")
	}()
	st := endproto.AcceptStreams(ctx, sess)
	controlStream, controlID, err := st.First(ctx)
	if err != nil {
		return res, fmt.Errorf("no control stream from the edge: %w", err)
	}
	note("connected, control stream %d", controlID)
	ctl := endproto.NewControl(controlStream)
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
	if err := ctl.Finish(fctx); err != nil {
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
