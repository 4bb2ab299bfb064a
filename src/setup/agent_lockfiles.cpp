// Lockfiles shipped with the program for the npm-installed agent tools:
// `npm ci` installs exactly these trees and checks every tarball against its
// recorded integrity. Regenerate with `npm install --package-lock-only` in a
// folder holding the package.json that `agent_package_json` writes.
#include "setup/agent_specs.hpp"

namespace orlinde {

// Lockfile text for the first npm agent. The root package entry must match what
// `agent_package_json` writes for that spec. The platform entries are marked optional with `os`
// and `cpu` fields, so npm installs only the one matching the machine. Each integrity value is
// checked by `npm ci` against the downloaded tarball.
const char* const kCodexLock = R"lock({
  "name": "orlinde-codex",
  "version": "0.0.1",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "name": "orlinde-codex",
      "version": "0.0.1",
      "dependencies": {
        "@openai/codex": "0.171.0"
      }
    },
    "node_modules/@openai/codex": {
      "version": "0.171.0",
      "integrity": "sha512-1IOFzL2Xg86tLdw6kDo3GoKbkQENgQi7TI6rlEvN132R7ngSw7SNOIQoTcnKzSZZ8kf9N9GynCweSoaFbqk2Eg==",
      "license": "Apache-2.0",
      "bin": {
        "codex": "bin/codex.js"
      },
      "engines": {
        "node": ">=16"
      },
      "optionalDependencies": {
        "@openai/codex-darwin-arm64": "npm:@openai/codex@0.171.0-darwin-arm64",
        "@openai/codex-darwin-x64": "npm:@openai/codex@0.171.0-darwin-x64",
        "@openai/codex-linux-arm64": "npm:@openai/codex@0.171.0-linux-arm64",
        "@openai/codex-linux-x64": "npm:@openai/codex@0.171.0-linux-x64",
        "@openai/codex-win32-arm64": "npm:@openai/codex@0.171.0-win32-arm64",
        "@openai/codex-win32-x64": "npm:@openai/codex@0.171.0-win32-x64"
      }
    },
    "node_modules/@openai/codex-darwin-arm64": {
      "name": "@openai/codex",
      "version": "0.171.0-darwin-arm64",
      "integrity": "sha512-hIYTkRUpuYpkVfTq4cpby0PXqhAVcIgE7f6FoyY1lt2RyARj3GXS1Can/dIYUBItVhXzhb98HYHZNzCX74QRlQ==",
      "cpu": [
        "arm64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "darwin"
      ],
      "engines": {
        "node": ">=16"
      }
    },
    "node_modules/@openai/codex-darwin-x64": {
      "name": "@openai/codex",
      "version": "0.171.0-darwin-x64",
      "integrity": "sha512-pwN5uNEKx/mZjwBEf/6CKq6SJMfJS5kruV3sJQAk7ebIPvC58Ote3CicIxETDZtjLj35rNv3PLPd7mHCg6hGPw==",
      "cpu": [
        "x64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "darwin"
      ],
      "engines": {
        "node": ">=16"
      }
    },
    "node_modules/@openai/codex-linux-arm64": {
      "name": "@openai/codex",
      "version": "0.171.0-linux-arm64",
      "integrity": "sha512-9z17t4bbUJ9UCIb49O4PoA+ki+45q3rd8nZ8PeH6sYnlKkBld/Xpo/OS3h3Ti954+foshX4o7k5TCU8N7zzqQA==",
      "cpu": [
        "arm64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "linux"
      ],
      "engines": {
        "node": ">=16"
      }
    },
    "node_modules/@openai/codex-linux-x64": {
      "name": "@openai/codex",
      "version": "0.171.0-linux-x64",
      "integrity": "sha512-l66NZkQgdk2C3pbcfULDz42yEUB581MVA6I+Y43Wp4OIqEy73HCdmZ0GTjeAHY2ycuH4N00d9VsLrwT1jxshTw==",
      "cpu": [
        "x64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "linux"
      ],
      "engines": {
        "node": ">=16"
      }
    },
    "node_modules/@openai/codex-win32-arm64": {
      "name": "@openai/codex",
      "version": "0.171.0-win32-arm64",
      "integrity": "sha512-kkavDHtAkkNaYtO7eBw4IdBbE/PsWP+Ezp9JXcr/mBu/Cc7EevzFVIVC3sZYvWsF9xuvyjIUv9CKeN0LU0+N9Q==",
      "cpu": [
        "arm64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "win32"
      ],
      "engines": {
        "node": ">=16"
      }
    },
    "node_modules/@openai/codex-win32-x64": {
      "name": "@openai/codex",
      "version": "0.171.0-win32-x64",
      "integrity": "sha512-HKWBK25tLQxdEg6svw0CrBf+v0bQhRyF8EBVdNqeRxErqpfFa/dfSar6r3sJt6tyPqozOtgz2BH8B2G3n/+gnQ==",
      "cpu": [
        "x64"
      ],
      "license": "Apache-2.0",
      "optional": true,
      "os": [
        "win32"
      ],
      "engines": {
        "node": ">=16"
      }
    }
  }
}
)lock";

// Lockfile text for the second npm agent, in the same layout as the first. Its Linux entries also
// carry a `libc` field, so npm picks the glibc or musl build in addition to matching the OS and
// CPU.
const char* const kClaudeCodeLock = R"lock({
  "name": "orlinde-claude-code",
  "version": "0.0.1",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "name": "orlinde-claude-code",
      "version": "0.0.1",
      "dependencies": {
        "@anthropic-ai/claude-code": "2.1.346"
      }
    },
    "node_modules/@anthropic-ai/claude-code": {
      "version": "2.1.346",
      "integrity": "sha512-V43QT4ASZlnSE5Jo0gUkg/JDWcjUS2OhQNuNp5d2ULYUj+NuvWg5LRCc4jizUSTnt63Pci6E+4aZOMDSX5whVA==",
      "hasInstallScript": true,
      "license": "SEE LICENSE IN README.md",
      "bin": {
        "claude": "bin/claude.exe"
      },
      "engines": {
        "node": ">=18.0.0"
      },
      "optionalDependencies": {
        "@anthropic-ai/claude-code-darwin-arm64": "2.1.346",
        "@anthropic-ai/claude-code-darwin-x64": "2.1.346",
        "@anthropic-ai/claude-code-linux-arm64": "2.1.346",
        "@anthropic-ai/claude-code-linux-arm64-musl": "2.1.346",
        "@anthropic-ai/claude-code-linux-x64": "2.1.346",
        "@anthropic-ai/claude-code-linux-x64-musl": "2.1.346",
        "@anthropic-ai/claude-code-win32-arm64": "2.1.346",
        "@anthropic-ai/claude-code-win32-x64": "2.1.346"
      }
    },
    "node_modules/@anthropic-ai/claude-code-darwin-arm64": {
      "version": "2.1.346",
      "integrity": "sha512-y5SNU2NyjJZ3Qsmy9wlaxRe2QC0j1EsEM9KZnzMeCSehVSzCDb0tP1c9LOW1gJ1hhkzPDnnTQWSAXkq10ut/pg==",
      "cpu": [
        "arm64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "darwin"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-darwin-x64": {
      "version": "2.1.346",
      "integrity": "sha512-84VyzRXCuqWOJc4DLc6m9fD8XTWx4jtY0YHA+3ni/fXqLg0KwNB4FtSWTtG2v8wCK3Yx5WoUnSyqawaQyAgY9g==",
      "cpu": [
        "x64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "darwin"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-linux-arm64": {
      "version": "2.1.346",
      "integrity": "sha512-iQs5/P0ZcPgI3pkT8wN3m1eQFGrIO9YotOAGJic7Zsx5YNJzMxi2oBroNsj1SJgcY7f2nyQeDj5T/qaYw+lYcA==",
      "cpu": [
        "arm64"
      ],
      "libc": [
        "glibc"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-linux-arm64-musl": {
      "version": "2.1.346",
      "integrity": "sha512-VpilL1Xw31Qhr4LjbvZHbF9dEPTnD2wiLN6QgKhH8F+dnMYefv3kJ6Lhh896kdm9d6YdMCGDIieWollh63y6JA==",
      "cpu": [
        "arm64"
      ],
      "libc": [
        "musl"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-linux-x64": {
      "version": "2.1.346",
      "integrity": "sha512-Q6rFxBhRL4snF1iEsAVkDXGYQbSEDjgkbDmmtCBhFHYt1N3v0k7AB0R6MZFbqkUBvRclX5RD9lDNfYMqrPrM8w==",
      "cpu": [
        "x64"
      ],
      "libc": [
        "glibc"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-linux-x64-musl": {
      "version": "2.1.346",
      "integrity": "sha512-MifTTcPNn1HhQCB/syJtJzXbHc9fgZi8wuFSjMHTe/SSHynT7BhYCJ1O2kmku8bAqSUbWQAmb1h+TkDgps4Gkw==",
      "cpu": [
        "x64"
      ],
      "libc": [
        "musl"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "linux"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-win32-arm64": {
      "version": "2.1.346",
      "integrity": "sha512-4apOcE688BBSRJ1TmrOqYVQ71Rgye7t6Adbd3jy7N9wpxvdDrgMZKkg6sSV5brUMt1foRii3ungLjjyRrgJ7ww==",
      "cpu": [
        "arm64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "win32"
      ]
    },
    "node_modules/@anthropic-ai/claude-code-win32-x64": {
      "version": "2.1.346",
      "integrity": "sha512-lsfQLcDdCNeVx1go8Xz7u8ubi+d99wdUvFEKoj2DIY2AspCXSvQe4T1TR1wp1mhw3Fg2VJ7sbGpCPuN0+WmQVQ==",
      "cpu": [
        "x64"
      ],
      "license": "SEE LICENSE IN LICENSE.md",
      "optional": true,
      "os": [
        "win32"
      ]
    }
  }
}
)lock";

}  // namespace orlinde
