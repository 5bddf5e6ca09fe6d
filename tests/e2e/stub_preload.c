// SPDX-License-Identifier: GPL-2.0-or-later
/* Stands in for the preload library in the wrapper's own tests, so that they
   show the wrapper's faults and not the library's. */
int tarn_e2e_stub_loaded = 1;
