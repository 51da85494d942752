package endproto

import (
	"bytes"
	"context"
	"fmt"
	"io"
	"strconv"
	"strings"
	"sync"

	"github.com/quic-go/webtransport-go"
)

// The control protocol MossyConduit/1.1 as an end speaks it: text messages ending in an empty line
// on the control stream that the edge opens, and the channel streams named by QUIC stream id.

func OpenRequest(channel, instance string) string {
	return fmt.Sprintf("POST /channel/%s MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"+
		"Channel-Instance-Id: %s\r\n\r\n", channel, instance)
}

func OpenResponse(instance string, streamID uint64) string {
	return fmt.Sprintf("MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: %s\r\n"+
		"Send-Stream-Id: %d\r\nRecv-Stream-Id: %d\r\n\r\n", instance, streamID, streamID)
}

func CloseRequest(channel, instance string) string {
	return fmt.Sprintf("DELETE /channel/%s/%s MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n\r\n",
		channel, instance)
}

func CloseResponse(instance string) string {
	return fmt.Sprintf("MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: %s\r\n\r\n",
		instance)
}

// Header returns the value of the first "Name: value" line, and whether there was one.
func Header(message, name string) (string, bool) {
	for _, line := range strings.Split(message, "\n") {
		line = strings.TrimSuffix(line, "\r")
		if rest, ok := strings.CutPrefix(line, name+": "); ok {
			return strings.TrimSpace(rest), true
		}
	}
	return "", false
}

// Status returns the status code of a response, 0 when there is none.
func Status(message string) int {
	first, _, _ := strings.Cut(message, "\r\n")
	words := strings.Fields(first)
	if len(words) < 2 || words[0] != "MossyConduit/1.1" {
		return 0
	}
	n, err := strconv.Atoi(words[1])
	if err != nil {
		return 0
	}
	return n
}

// Control reads the control stream into whole messages and hands them out in order.
type Control struct {
	stream   *webtransport.Stream
	messages chan string
	mu       sync.Mutex
	err      error // why the stream ended (io.EOF for a clean finish)
}

func NewControl(s *webtransport.Stream) *Control {
	c := &Control{stream: s, messages: make(chan string, 16)}
	go c.read()
	return c
}

func (c *Control) read() {
	var pending []byte
	buf := make([]byte, 16*1024)
	for {
		n, err := c.stream.Read(buf)
		pending = append(pending, buf[:n]...)
		for {
			i := bytes.Index(pending, []byte("\r\n\r\n"))
			if i < 0 {
				break
			}
			c.messages <- string(pending[:i+4])
			pending = pending[i+4:]
		}
		if err != nil {
			c.mu.Lock()
			c.err = err
			c.mu.Unlock()
			close(c.messages)
			return
		}
	}
}

func (c *Control) Send(message string) error {
	_, err := c.stream.Write([]byte(message))
	return err
}

// Next waits for the next message that `want` accepts; others are skipped.
func (c *Control) Next(ctx context.Context, what string, want func(string) bool) (string, error) {
	for {
		select {
		case <-ctx.Done():
			return "", fmt.Errorf("timed out waiting for %s", what)
		case m, ok := <-c.messages:
			if !ok {
				c.mu.Lock()
				err := c.err
				c.mu.Unlock()
				return "", fmt.Errorf("control stream ended while waiting for %s: %v", what, err)
			}
			if want(m) {
				return m, nil
			}
		}
	}
}

// Finish ends our direction of the control stream and waits until the edge ends its own, which
// it does once it has handled everything we sent: the last message is then known to have arrived.
func (c *Control) Finish(ctx context.Context) error {
	if err := c.stream.Close(); err != nil {
		return err
	}
	for {
		select {
		case <-ctx.Done():
			return fmt.Errorf("the edge did not finish the control stream")
		case _, ok := <-c.messages:
			if !ok {
				c.mu.Lock()
				err := c.err
				c.mu.Unlock()
				if err != io.EOF {
					return fmt.Errorf("control stream: %v", err)
				}
				return nil
			}
		}
	}
}

// Messages hands out every whole message as it arrives, for an end that dispatches them itself
// (several channels under way at once); the channel closes when the stream ends (Err says why).
// Use either this or Next on one Control, not both.
func (c *Control) Messages() <-chan string { return c.messages }

// Err is why the control stream ended (io.EOF for a clean finish); nil while it is open.
func (c *Control) Err() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.err
}
