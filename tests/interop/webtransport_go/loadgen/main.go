// edge-load-go: the second load generator of bench/edge_load, on webtransport-go / quic-go: ends
// on a stack the edge's own client code has no part in. Many ends in one process, each with its
// own certificate, its own UDP socket and QUIC connection; it plays both sides of every channel
// it is given, as edge_load_end does, and reads the same plan and prints the same lines:
//
//	edge-load-go PLAN.json
//
// stdout: "MARK <name>" when a phase starts or ends, then "RESULT <json>"; errors on stderr and
// exit status 1. The plan's keys and the result's are edge_load_end's (see bench/edge_load).
//
// Every byte is checked where it arrives: a bulk channel carries a pattern of its own (from its
// UUID) that the responder compares as it reads, and a ping must come back as it was sent. A
// generator that relays figures for bytes it never checked could hide a relay that corrupts.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/quic-go/http3"
	"github.com/quic-go/webtransport-go"

	"mossyconduit.test/interop/webtransport-go-end/endproto"
)

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "edge-load-go: "+format+"\n", args...)
	os.Exit(1)
}

var stdout = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func mark(name string) {
	stdout.Lock()
	defer stdout.Unlock()
	fmt.Fprintf(stdout.w, "MARK %s\n", name)
	stdout.w.Flush()
}

func stackName() string {
	if info, ok := debug.ReadBuildInfo(); ok {
		for _, dep := range info.Deps {
			if dep.Path == "github.com/quic-go/webtransport-go" {
				return "webtransport-go " + dep.Version
			}
		}
	}
	return "webtransport-go"
}

func sleep(seconds float64) { time.Sleep(time.Duration(seconds * float64(time.Second))) }

func since(t time.Time) float64 { return time.Since(t).Seconds() }

// ---- the plan ---------------------------------------------------------------------------------

type endConf struct {
	Cert string `json:"cert"`
	Key  string `json:"key"`
}

type chanConf struct {
	UUID      string `json:"uuid"`
	Initiator int    `json:"initiator"`
	Responder int    `json:"responder"`
}

type plan struct {
	raw      map[string]any
	Mode     string     `json:"mode"`
	Port     int        `json:"port"`
	CA       string     `json:"ca"`
	Ends     []endConf  `json:"ends"`
	Channels []chanConf `json:"channels"`
}

func (p *plan) num(key string, fallback float64) float64 {
	if v, ok := p.raw[key].(float64); ok {
		return v
	}
	return fallback
}

func (p *plan) flag(key string) bool {
	v, _ := p.raw[key].(bool)
	return v
}

func (p *plan) str(key string) string {
	v, _ := p.raw[key].(string)
	return v
}

// ---- channels and what they do -------------------------------------------------------------------

type behaviour int

const (
	idle  behaviour = iota // both sides hold the stream and do nothing
	bulk                   // the initiator sends while `sending`; the responder checks and counts
	echo                   // the responder sends back what it reads; the initiator times rounds
	stall                  // like bulk, but the responder never reads
)

type channel struct {
	conf      chanConf
	behaviour behaviour
	sending   atomic.Bool
	received  atomic.Uint64
	stream    *webtransport.Stream // the initiator's
	setupMs   float64
	// ring holds the channel's pattern twice over, so that any run of up to ringLen bytes from
	// any offset is one slice: the sender writes from it, the responder compares against it.
	ring    []byte
	ringLen int
}

type run struct {
	plan     *plan
	channels []*channel
	byUUID   map[string]*channel
	ends     []*end
	chunk    int
	stopping atomic.Bool
	result   map[string]any
}

const readBytes = 65536

func (r *run) prepare(ch *channel) {
	// Not a multiple of the chunk or of the read size: chunk and read boundaries drift over the
	// pattern, so a chunk dropped, repeated or swapped does not line up with itself.
	ch.ringLen = max(r.chunk, readBytes) + 4093
	ch.ring = make([]byte, 2*ch.ringLen)
	endproto.NewPayload(ch.conf.UUID).Fill(ch.ring[:ch.ringLen])
	copy(ch.ring[ch.ringLen:], ch.ring[:ch.ringLen])
}

func (r *run) bulkSend(ch *channel) {
	off := 0
	// Test only: "test_corrupt_at" flips the byte at that offset of channel 0's stream once on
	// its way out, which the responder's check must catch.
	corrupt := int64(-1)
	if ch == r.channels[0] {
		corrupt = int64(r.plan.num("test_corrupt_at", -1))
	}
	var sent int64
	for {
		for !ch.sending.Load() && !r.stopping.Load() {
			time.Sleep(20 * time.Millisecond)
		}
		if r.stopping.Load() {
			return
		}
		chunk := ch.ring[off : off+r.chunk]
		if corrupt >= sent && corrupt < sent+int64(r.chunk) {
			chunk = bytes.Clone(chunk)
			chunk[corrupt-sent] ^= 0x01
		}
		sent += int64(r.chunk)
		if _, err := ch.stream.Write(chunk); err != nil {
			if !r.stopping.Load() {
				fail("bulk write on %s: %v", ch.conf.UUID, err)
			}
			return
		}
		off = (off + r.chunk) % ch.ringLen
	}
}

func (r *run) drainCheck(ch *channel, s *webtransport.Stream) {
	buf := make([]byte, readBytes)
	var at uint64
	for {
		n, err := s.Read(buf)
		if n > 0 {
			off := int(at % uint64(ch.ringLen))
			if !bytes.Equal(buf[:n], ch.ring[off:off+n]) {
				fail("channel %s: the bytes at %d..%d are not the ones sent", ch.conf.UUID, at, at+uint64(n))
			}
			at += uint64(n)
			ch.received.Add(uint64(n))
		}
		if err != nil {
			if !r.stopping.Load() {
				fail("channel %s ended early: %v", ch.conf.UUID, err)
			}
			return
		}
	}
}

func echoBack(s *webtransport.Stream) {
	buf := make([]byte, readBytes)
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if _, werr := s.Write(buf[:n]); werr != nil {
				return
			}
		}
		if err != nil {
			return
		}
	}
}

// respond is the responder's side of a channel, once its stream is open.
func (r *run) respond(ch *channel, s *webtransport.Stream) {
	switch ch.behaviour {
	case bulk:
		r.drainCheck(ch, s)
	case echo:
		echoBack(s)
	default:
		// Holds the stream unread until the run ends.
	}
}

// ---- one end -----------------------------------------------------------------------------------

type end struct {
	run     *run
	index   int
	tls     *tls.Config
	sess    *webtransport.Session
	qconn   *quic.Conn
	local   net.PacketConn
	streams *endproto.Streams
	ctl     *endproto.Control
	sendMu  sync.Mutex // one control message at a time on the stream
	mu      sync.Mutex
	waiting map[string]chan string // open responses by Channel-Instance-Id
	lost    atomic.Bool            // the control stream ended
	resumed bool
	cancel  context.CancelFunc
}

const endsPerAddress = 20000

func (e *end) connect(timeout time.Duration) error {
	p := e.run.plan
	var local net.PacketConn
	// One loopback address has some 28,000 ephemeral ports: ends beyond that many send from the
	// next address (127.0.0.2, ...), all still on loopback.
	host := p.str("local_host")
	if host == "" && e.index >= endsPerAddress {
		host = "127.0.0." + strconv.Itoa(1+e.index/endsPerAddress)
	}
	if host != "" {
		c, err := net.ListenPacket("udp", net.JoinHostPort(host, "0"))
		if err != nil {
			return fmt.Errorf("local socket on %s: %w", host, err)
		}
		local = c
	}
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	defer cancel()
	sess, qconn, err := endproto.Dial(ctx, "127.0.0.1:"+strconv.Itoa(p.Port), e.tls, local)
	if err != nil {
		if local != nil {
			local.Close()
		}
		return err
	}
	life, stop := context.WithCancel(context.Background())
	streams := endproto.AcceptStreams(life, sess)
	ctlStream, _, err := streams.First(ctx)
	if err != nil {
		stop()
		_ = qconn.CloseWithError(0, "")
		if local != nil {
			local.Close()
		}
		return fmt.Errorf("control stream: %w", err)
	}
	e.sess, e.qconn, e.local, e.streams, e.cancel = sess, qconn, local, streams, stop
	e.resumed = qconn.ConnectionState().TLS.DidResume
	e.ctl = endproto.NewControl(ctlStream)
	e.waiting = map[string]chan string{}
	e.lost.Store(false)
	go e.dispatch()
	return nil
}

func (e *end) send(message string) error {
	e.sendMu.Lock()
	defer e.sendMu.Unlock()
	return e.ctl.Send(message)
}

func (e *end) dispatch() {
	for m := range e.ctl.Messages() {
		if strings.HasPrefix(m, "POST /channel/") {
			go e.answerOpen(m)
			continue
		}
		if kind, _ := endproto.Header(m, "Request"); kind != "OpenChannel" {
			continue
		}
		instance, _ := endproto.Header(m, "Channel-Instance-Id")
		e.mu.Lock()
		w := e.waiting[instance]
		delete(e.waiting, instance)
		e.mu.Unlock()
		if w != nil {
			w <- m
		}
	}
	e.lost.Store(true)
	e.mu.Lock()
	for id, w := range e.waiting {
		close(w)
		delete(e.waiting, id)
	}
	e.mu.Unlock()
}

func (e *end) answerOpen(request string) {
	first, _, _ := strings.Cut(request, "\r\n")
	uuid := strings.Fields(strings.TrimPrefix(first, "POST /channel/"))[0]
	instance, _ := endproto.Header(request, "Channel-Instance-Id")
	ch := e.run.byUUID[uuid]
	if ch == nil {
		fail("open request for an unknown channel %s", uuid)
	}
	s, err := e.sess.OpenStreamSync(context.Background())
	if err != nil {
		fail("end %d: responder stream: %v", e.index, err)
	}
	id, err := endproto.QUICStreamID(s, true)
	if err != nil {
		fail("end %d: %v", e.index, err)
	}
	// webtransport-go sends a stream's header with its first write: an empty one makes the
	// stream known to the edge at once, also on a side that only reads.
	if _, err := s.Write(nil); err != nil {
		fail("end %d: responder stream header: %v", e.index, err)
	}
	if err := e.send(endproto.OpenResponse(instance, id)); err != nil {
		fail("end %d: open response: %v", e.index, err)
	}
	e.run.respond(ch, s)
}

func (e *end) openChannel(ch *channel, instance string) {
	w := make(chan string, 1)
	e.mu.Lock()
	e.waiting[instance] = w
	e.mu.Unlock()
	start := time.Now()
	if err := e.send(endproto.OpenRequest(ch.conf.UUID, instance)); err != nil {
		fail("end %d: open request: %v", e.index, err)
	}
	answer, ok := <-w
	if !ok {
		fail("end %d: control stream ended", e.index)
	}
	ch.setupMs = since(start) * 1000
	if code := endproto.Status(answer); code != 200 {
		fail("channel %s refused: %q", ch.conf.UUID, answer)
	}
	sendID, _ := endproto.Header(answer, "Send-Stream-Id")
	id, err := strconv.ParseUint(sendID, 10, 64)
	if err != nil {
		fail("open response with a bad Send-Stream-Id %q", sendID)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	s, err := e.streams.ByStreamID(ctx, id)
	if err != nil {
		fail("end %d: %v", e.index, err)
	}
	ch.stream = s
}

func (e *end) close() {
	if e.sess == nil {
		return
	}
	_ = e.sess.CloseWithError(0, "")
	// Closes the connection at once (webtransport-go does it in the background once the session
	// has ended).
	_ = e.qconn.CloseWithError(quic.ApplicationErrorCode(http3.ErrCodeNoError), "")
	e.cancel()
	if e.local != nil {
		e.local.Close()
	}
}

// ---- set-up helpers ------------------------------------------------------------------------------

// inBatches runs fn(i) for i in [0, count), at most width at once, batch after batch.
func inBatches(count, width int, fn func(i int)) {
	width = max(width, 1)
	for first := 0; first < count; first += width {
		var wg sync.WaitGroup
		for i := first; i < min(count, first+width); i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				fn(i)
			}()
		}
		wg.Wait()
	}
}

func (r *run) newEnds(caches []tls.ClientSessionCache) {
	r.ends = nil
	for i, c := range r.plan.Ends {
		conf, err := endproto.LoadTLS(c.Cert, c.Key, r.plan.CA, "localhost")
		if err != nil {
			fail("end %d: %v", i, err)
		}
		if caches != nil {
			conf.ClientSessionCache = caches[i]
		}
		r.ends = append(r.ends, &end{run: r, index: i, tls: conf})
	}
}

func (r *run) connectAll() {
	r.newEnds(nil)
	start := time.Now()
	inBatches(len(r.ends), 16, func(i int) {
		if err := r.ends[i].connect(30 * time.Second); err != nil {
			fail("end %d: %v", i, err)
		}
	})
	r.result["connect_s"] = since(start)
}

func (r *run) openChannels(first, last, width int, round string) {
	inBatches(last-first, width, func(k int) {
		ch := r.channels[first+k]
		r.ends[ch.conf.Initiator].openChannel(ch, round+"-"+strconv.Itoa(first+k))
	})
}

func (r *run) closeAll() {
	r.stopping.Store(true)
	for _, c := range r.channels {
		c.sending.Store(false)
	}
	for _, e := range r.ends {
		e.close()
	}
}

func (r *run) startSenders(which behaviour) {
	for _, c := range r.channels {
		if c.behaviour == which && c.stream != nil {
			go r.bulkSend(c)
		}
	}
}

func (r *run) receivedNow() []uint64 {
	v := make([]uint64, len(r.channels))
	for i, c := range r.channels {
		v[i] = c.received.Load()
	}
	return v
}

func windowBytes(before, after []uint64) []uint64 {
	v := make([]uint64, len(before))
	for i := range before {
		v[i] = after[i] - before[i]
	}
	return v
}

func (r *run) behave(b behaviour) {
	for _, c := range r.channels {
		c.behaviour = b
		if b == bulk || b == stall {
			r.prepare(c)
		}
	}
}

// ---- modes -------------------------------------------------------------------------------------

func modeBulk(r *run) {
	r.behave(bulk)
	r.connectAll()
	r.openChannels(0, len(r.channels), 50, "bulk")
	for _, c := range r.channels {
		c.sending.Store(true)
	}
	r.startSenders(bulk)
	mark("flowing")
	sleep(r.plan.num("warmup_s", 2))
	before, start := r.receivedNow(), time.Now()
	mark("window-start")
	sleep(r.plan.num("duration_s", 10))
	after := r.receivedNow()
	r.result["window_s"] = since(start)
	mark("window-end")
	r.result["bytes"] = windowBytes(before, after)
	r.closeAll()
}

func modePingpong(r *run) {
	r.behave(echo)
	r.connectAll()
	r.openChannels(0, 1, 1, "ping")
	s := r.channels[0].stream
	message := make([]byte, int(r.plan.num("message_bytes", 64)))
	endproto.NewPayload(r.channels[0].conf.UUID).Fill(message)
	back := make([]byte, len(message))
	interval := time.Duration(r.plan.num("interval_ms", 2) * float64(time.Millisecond))
	round := func() float64 {
		start := time.Now()
		if _, err := s.Write(message); err != nil {
			fail("ping: %v", err)
		}
		for got := 0; got < len(back); {
			n, err := s.Read(back[got:])
			got += n
			if err != nil && got < len(back) {
				fail("pong: %v", err)
			}
		}
		ms := since(start) * 1000
		if !bytes.Equal(back, message) {
			fail("the echo differs from the message sent")
		}
		return ms
	}
	warmEnd := time.Now().Add(time.Duration(r.plan.num("warmup_s", 1) * float64(time.Second)))
	for time.Now().Before(warmEnd) {
		round()
		time.Sleep(interval)
	}
	mark("window-start")
	samples := []float64{}
	endAt := time.Now().Add(time.Duration(r.plan.num("duration_s", 5) * float64(time.Second)))
	next := time.Now()
	for time.Now().Before(endAt) {
		samples = append(samples, round())
		next = next.Add(interval)
		if now := time.Now(); next.After(now) {
			time.Sleep(next.Sub(now))
		} else {
			next = now
		}
	}
	mark("window-end")
	r.result["rtt_ms"] = samples
	r.closeAll()
}

func modeSetup(r *run) {
	r.behave(idle)
	r.connectAll()
	mark("window-start")
	r.openChannels(0, len(r.channels), int(r.plan.num("concurrency", 1)), "setup")
	mark("window-end")
	ms := make([]float64, len(r.channels))
	for i, c := range r.channels {
		ms[i] = c.setupMs
	}
	r.result["setup_ms"] = ms
	r.closeAll()
}

// Channel 0 stalls (its responder never reads), the others carry bulk data: a window before the
// stalled channel's initiator starts sending and one while it tries to send more than fits.
func modeStall(r *run) {
	r.behave(bulk)
	r.channels[0].behaviour = stall
	r.connectAll()
	r.openChannels(0, len(r.channels), 50, "stall")
	for _, c := range r.channels {
		c.sending.Store(c.behaviour == bulk)
	}
	r.startSenders(bulk)
	r.startSenders(stall)
	warmup, duration := r.plan.num("warmup_s", 2), r.plan.num("duration_s", 5)
	sleep(warmup)
	b0, t0 := r.receivedNow(), time.Now()
	sleep(duration)
	b1 := r.receivedNow()
	r.result["before_s"] = since(t0)
	r.channels[0].sending.Store(true)
	sleep(warmup)
	b2, t2 := r.receivedNow(), time.Now()
	sleep(duration)
	b3 := r.receivedNow()
	r.result["during_s"] = since(t2)
	r.result["before"] = windowBytes(b0, b1)
	r.result["during"] = windowBytes(b2, b3)
	r.closeAll()
}

func modeHold(r *run) {
	r.behave(idle)
	r.connectAll()
	r.openChannels(0, len(r.channels), int(r.plan.num("concurrency", 50)), "hold")
	mark("window-start")
	sleep(r.plan.num("duration_s", 5))
	mark("window-end")
	r.closeAll()
}

var stdin = bufio.NewReader(os.Stdin)

// step marks a step; with "barrier", waits until the driver says go (a line on stdin), the ends'
// connections served meanwhile.
func (r *run) step(name string) {
	mark(name)
	if !r.plan.flag("barrier") {
		return
	}
	if _, err := stdin.ReadString('\n'); err != nil {
		fail("barrier: stdin closed")
	}
}

// Connection scale: `rounds` times, every end connects (at most `concurrency` handshakes under
// way, a failed end tries again after a pause up to `attempts` times), holds its idle session for
// `hold_s` and leaves; then `settle_s` pass. With "resume", each end keeps the tickets of its
// session before (a session cache per end, as a real end keeps one).
func modeScale(r *run) {
	if r.plan.str("tickets_in") != "" || r.plan.str("tickets_out") != "" {
		fail("tickets carried between runs (tickets_in, tickets_out) are not supported")
	}
	var lim syscall.Rlimit
	if syscall.Getrlimit(syscall.RLIMIT_NOFILE, &lim) == nil {
		want := uint64(len(r.plan.Ends) + 1024)
		raised := syscall.Rlimit{Cur: max(lim.Cur, want), Max: max(lim.Max, want)}
		if syscall.Setrlimit(syscall.RLIMIT_NOFILE, &raised) != nil {
			lim.Cur = lim.Max
			_ = syscall.Setrlimit(syscall.RLIMIT_NOFILE, &lim)
		}
	}
	var caches []tls.ClientSessionCache
	if r.plan.flag("resume") {
		for range r.plan.Ends {
			caches = append(caches, tls.NewLRUClientSessionCache(4))
		}
	}
	width := int(r.plan.num("concurrency", 64))
	rounds := int(r.plan.num("rounds", 1))
	attempts := max(1, int(r.plan.num("attempts", 4)))
	pause := r.plan.num("retry_pause_s", 1)
	var connectS []float64
	var resumed, connected, failed, retried, never, closedByEdge []int
	var connectedAt [][]int64
	for round := 1; round <= rounds; round++ {
		r.newEnds(caches)
		r.stopping.Store(false)
		name := "round-" + strconv.Itoa(round)
		r.step(name + "-start")
		start := time.Now()
		var mu sync.Mutex
		at := []int64{}
		failures, retriedEnds, gaveUp := 0, 0, 0
		inBatches(len(r.ends), width, func(i int) {
			for attempt := 1; ; attempt++ {
				err := r.ends[i].connect(30 * time.Second)
				mu.Lock()
				if err == nil {
					at = append(at, time.Since(start).Milliseconds())
					if attempt > 1 {
						retriedEnds++
					}
					mu.Unlock()
					return
				}
				failures++
				if failures <= 10 {
					fmt.Fprintf(os.Stderr, "edge-load-go: end %d, attempt %d: %v\n", i, attempt, err)
				}
				if attempt >= attempts {
					gaveUp++
					mu.Unlock()
					return
				}
				mu.Unlock()
				sleep(pause)
			}
		})
		connectS = append(connectS, since(start))
		n := 0
		for _, e := range r.ends {
			if e.sess != nil && e.resumed {
				n++
			}
		}
		resumed = append(resumed, n)
		connected = append(connected, len(at))
		failed = append(failed, failures)
		retried = append(retried, retriedEnds)
		never = append(never, gaveUp)
		connectedAt = append(connectedAt, at)
		r.step(name + "-connected")
		sleep(r.plan.num("hold_s", 2))
		n = 0
		for _, e := range r.ends {
			if e.sess != nil && e.lost.Load() {
				n++
			}
		}
		closedByEdge = append(closedByEdge, n)
		r.closeAll()
		r.step(name + "-closed")
		sleep(r.plan.num("settle_s", 3))
		r.step(name + "-settled")
	}
	r.result["connect_s"] = connectS
	r.result["resumed"] = resumed
	r.result["connected"] = connected
	r.result["failed"] = failed
	r.result["retried"] = retried
	r.result["never_connected"] = never
	r.result["closed_by_edge"] = closedByEdge
	r.result["connected_at_ms"] = connectedAt
}

var modes = map[string]func(*run){
	"bulk": modeBulk, "pingpong": modePingpong, "setup": modeSetup,
	"stall": modeStall, "hold": modeHold, "scale": modeScale,
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: edge-load-go PLAN.json")
		os.Exit(2)
	}
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		fail("%v", err)
	}
	p := &plan{}
	if err := json.Unmarshal(text, p); err != nil {
		fail("bad plan: %v", err)
	}
	if err := json.Unmarshal(text, &p.raw); err != nil {
		fail("bad plan: %v", err)
	}
	mode := modes[p.Mode]
	if mode == nil {
		fail("unknown mode %q", p.Mode)
	}
	r := &run{plan: p, byUUID: map[string]*channel{}, result: map[string]any{},
		chunk: int(p.num("chunk_bytes", 65536))}
	for _, c := range p.Channels {
		if c.Initiator < 0 || c.Initiator >= len(p.Ends) || c.Responder < 0 || c.Responder >= len(p.Ends) {
			fail("channel %s names an end the plan does not have", c.UUID)
		}
		ch := &channel{conf: c}
		r.channels = append(r.channels, ch)
		r.byUUID[c.UUID] = ch
	}
	start := time.Now()
	mode(r)
	r.result["elapsed_s"] = since(start)
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	tv := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	r.result["cpu"] = map[string]float64{"user_s": tv(ru.Utime), "system_s": tv(ru.Stime)}
	r.result["stack"] = stackName()
	out, err := json.Marshal(r.result)
	if err != nil {
		fail("result: %v", err)
	}
	stdout.Lock()
	fmt.Fprintf(stdout.w, "RESULT %s\n", out)
	stdout.w.Flush()
	stdout.Unlock()
	os.Exit(0)
}
