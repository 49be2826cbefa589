// s2tool: reads or writes S2 and Snappy framed streams for the codec peer tests.
//   s2tool c s2|snappy < in > out    compress
//   s2tool d < in > out              decompress (S2 or Snappy framed)
package main

import (
	"io"
	"os"

	"github.com/klauspost/compress/s2"
)

func main() {
	if len(os.Args) < 2 {
		os.Exit(2)
	}
	switch os.Args[1] {
	case "c":
		var w *s2.Writer
		if len(os.Args) > 2 && os.Args[2] == "snappy" {
			w = s2.NewWriter(os.Stdout, s2.WriterSnappyCompat())
		} else {
			w = s2.NewWriter(os.Stdout)
		}
		if _, err := io.Copy(w, os.Stdin); err != nil {
			os.Exit(1)
		}
		if err := w.Close(); err != nil {
			os.Exit(1)
		}
	case "d":
		r := s2.NewReader(os.Stdin)
		if _, err := io.Copy(os.Stdout, r); err != nil {
			os.Stderr.WriteString(err.Error() + "\n")
			os.Exit(1)
		}
	}
}
