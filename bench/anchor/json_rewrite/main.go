// json_rewrite FILE N: our own stand-in for a whole-file rewrite written the plain way
// with Go's standard library, to compare the store against: it removes FILE, then N
// times reads it (when it exists), decodes its {"messages":[...]} with encoding/json,
// appends one message, encodes the whole with four-blank indentation and replaces the
// file by a rename. It never flushes to disk: compare with a store whose flushes are
// neutralised (eatmydata).
package main

import (
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"time"
)

type message struct {
	ID        string `json:"id"`
	Sender    string `json:"sender"`
	Receiver  string `json:"receiver"`
	Content   string `json:"content"`
	Timestamp string `json:"timestamp"`
}

type chat struct {
	Messages []message `json:"messages"`
}

func store(file string, text string) error {
	var data chat
	raw, err := os.ReadFile(file)
	if err == nil {
		if err := json.Unmarshal(raw, &data); err != nil {
			return err
		}
	} else if !os.IsNotExist(err) {
		return err
	}
	id := "1"
	if n := len(data.Messages); n > 0 {
		if last, err := strconv.ParseInt(data.Messages[n-1].ID, 10, 64); err == nil {
			id = strconv.FormatInt(last+1, 10)
		}
	}
	data.Messages = append(data.Messages, message{id, "You", "kestrel",
		base64.StdEncoding.EncodeToString([]byte(text)), time.Now().UTC().Format(time.RFC3339)})
	out, err := json.MarshalIndent(data, "", "    ")
	if err != nil {
		return err
	}
	tmp := file + ".tmp"
	if err := os.WriteFile(tmp, out, 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, file)
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: json_rewrite FILE N")
		os.Exit(2)
	}
	n, err := strconv.Atoi(os.Args[2])
	if err != nil || n < 0 {
		fmt.Fprintln(os.Stderr, "usage: json_rewrite FILE N")
		os.Exit(2)
	}
	file := os.Args[1]
	if err := os.Remove(file); err != nil && !os.IsNotExist(err) {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for i := 1; i <= n; i++ {
		text := fmt.Sprintf("message %d: the quick brown fox jumps over the lazy dog\n", i)
		if err := store(file, text); err != nil {
			fmt.Fprintf(os.Stderr, "message %d: %v\n", i, err)
			os.Exit(1)
		}
	}
}
