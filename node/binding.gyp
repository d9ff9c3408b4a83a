{
  "targets": [
    {
      "target_name": "kestrane",
      "sources": [
        "src/binding.c",
        "<!@(node scripts/sources.js)"
      ],
      "include_dirs": [
        "<!(node scripts/sources.js --root)/include",
        "<!(node scripts/sources.js --root)/src"
      ],
      "defines": ["KESTRANE_RECORDS_BUILDING"],
      "cflags_c": ["-std=c99"],
      "cflags_cc": ["-std=c++17", "-fno-exceptions"],
      "cflags_cc!": ["-std=gnu++17", "-std=gnu++20"]
    }
  ]
}
