// png_render FILE WIDTH HEIGHT REPEAT: the cold avatar draw written with Go's
// standard library alone, as a yardstick for chatbench render-cold (same
// arguments, same output). Each of the REPEAT draws reads FILE, decodes it
// (image/png or image/jpeg), composites it into a premultiplied RGBA raster
// (image/draw), scales that by nearest-neighbour sampling to WIDTH x HEIGHT pixels
// (the sample position x * (W / width), truncated; 0 or less follows the aspect
// ratio), and writes the Kitty graphics commands of the result (base64 in 4096-byte
// chunks, the placement at row 3, column 2) to standard output in one write.
//
// Run it as: go run ./bench/anchor/png_render FILE 30 30 40 >/dev/null
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"fmt"
	"image"
	"image/draw"
	_ "image/jpeg"
	_ "image/png"
	"os"
	"strconv"
)

func resize(img *image.RGBA, width, height int) *image.RGBA {
	w := img.Bounds().Dx()
	h := img.Bounds().Dy()
	if width <= 0 && height <= 0 {
		return nil
	}
	if width <= 0 {
		width = int(float64(height) * float64(w) / float64(h))
	} else if height <= 0 {
		height = int(float64(width) * float64(h) / float64(w))
	}
	out := image.NewRGBA(image.Rect(0, 0, width, height))
	scaleX := float64(w) / float64(width)
	scaleY := float64(h) / float64(height)
	for y := 0; y < height; y++ {
		sy := int(float64(y) * scaleY)
		for x := 0; x < width; x++ {
			sx := int(float64(x) * scaleX)
			src := img.Pix[(sy-img.Rect.Min.Y)*img.Stride+(sx-img.Rect.Min.X)*4:]
			dst := out.Pix[y*out.Stride+x*4:]
			copy(dst[:4], src[:4])
		}
	}
	return out
}

func commands(img *image.RGBA) []byte {
	const chunk = 4096
	encoded := base64.StdEncoding.EncodeToString(img.Pix)
	var out bytes.Buffer
	out.WriteString("\x1b[s\x1b[3;2H")
	for pos := 0; pos < len(encoded); {
		n := len(encoded) - pos
		if n > chunk {
			n = chunk
		}
		more := pos+n < len(encoded)
		out.WriteString("\x1b_G")
		if pos == 0 {
			fmt.Fprintf(&out, "q=2,a=T,f=32,s=%d,v=%d", img.Bounds().Dx(), img.Bounds().Dy())
			if more {
				out.WriteByte(',')
			}
		}
		if more {
			out.WriteString("m=1")
		}
		out.WriteByte(';')
		out.WriteString(encoded[pos : pos+n])
		out.WriteString("\x1b\\")
		pos += n
	}
	out.WriteString("\x1b[u")
	return out.Bytes()
}

func draw1(path string, width, height int, w *bufio.Writer) error {
	data, err := os.ReadFile(path)
	if err != nil {
		return err
	}
	decoded, _, err := image.Decode(bytes.NewReader(data))
	if err != nil {
		fmt.Fprintf(w, "Error loading image: %v\n", err)
		return w.Flush()
	}
	rgba := image.NewRGBA(decoded.Bounds())
	draw.Draw(rgba, rgba.Bounds(), decoded, decoded.Bounds().Min, draw.Src)
	scaled := resize(rgba, width, height)
	if scaled == nil {
		return nil
	}
	w.Write(commands(scaled))
	return w.Flush()
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: png_render FILE WIDTH HEIGHT REPEAT")
		os.Exit(2)
	}
	width, err1 := strconv.Atoi(os.Args[2])
	height, err2 := strconv.Atoi(os.Args[3])
	repeat, err3 := strconv.Atoi(os.Args[4])
	if err1 != nil || err2 != nil || err3 != nil || repeat < 0 {
		fmt.Fprintln(os.Stderr, "usage: png_render FILE WIDTH HEIGHT REPEAT")
		os.Exit(2)
	}
	w := bufio.NewWriterSize(os.Stdout, 1<<20)
	for i := 0; i < repeat; i++ {
		if err := draw1(os.Args[1], width, height, w); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
}
