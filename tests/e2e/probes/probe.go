// SPDX-License-Identifier: GPL-2.0-or-later
// Changes and reads metadata as a Go program built without cgo does: with
// system calls of its own. probe FILE NODE, as the C probe.
package main

import (
	"fmt"
	"os"
	"syscall"
)

func main() {
	if len(os.Args) != 3 {
		os.Exit(2)
	}
	if err := os.Lchown(os.Args[1], 1234, 5678); err != nil {
		fmt.Fprintln(os.Stderr, err)
	}
	if err := os.Chmod(os.Args[1], 0640); err != nil {
		fmt.Fprintln(os.Stderr, err)
	}
	if err := syscall.Mknod(os.Args[2], syscall.S_IFCHR|0644, 1<<8|3); err != nil {
		fmt.Fprintln(os.Stderr, err)
	}
	for _, p := range os.Args[1:] {
		fi, err := os.Lstat(p)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			continue
		}
		st := fi.Sys().(*syscall.Stat_t)
		fmt.Printf("%d:%d %x %x,%x\n", st.Uid, st.Gid, st.Mode, (st.Rdev>>8)&0xfff, st.Rdev&0xff)
	}
	fmt.Println(os.Getuid())
}
