# The two commands a newcomer needs: `make run` and `make test`. `make build` builds everything.
MAKEFLAGS += --no-print-directory

.PHONY: setup build build-dev build-test windows run test screenshots fuzz package package-windows clean

RUN_DIR := $(CURDIR)/build/run

setup:
	@bash scripts/setup.sh

build-dev: setup
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j$$(nproc)

build-test: setup
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j$$(nproc)

build: build-dev build-test

# The Windows program (tarvel-desktop.exe with WebView2Loader.dll beside it) and its tests,
# cross-built with mingw-w64 against the WebView2 SDK restored from NuGet; `make test` runs the
# tests under Wine. See docs/windows.md.
windows:
	@bash scripts/setup.sh --windows
	@bash scripts/restore-nuget.sh
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j$$(nproc)

# The development build against the local simulator, with its own HOME and XDG folders under
# build/ so a demo never touches the real enrollment of this user. Quitting the app stops the
# simulator. `make run ENROLLED=1` enrolls the sandbox first and opens on the workspace.
run: build-dev
	@mkdir -p $(RUN_DIR)/home $(RUN_DIR)/data $(RUN_DIR)/config $(RUN_DIR)/cache $(RUN_DIR)/runtime
	@chmod 700 $(RUN_DIR)/runtime
	@HOME=$(RUN_DIR)/home XDG_DATA_HOME=$(RUN_DIR)/data XDG_CONFIG_HOME=$(RUN_DIR)/config \
	  XDG_CACHE_HOME=$(RUN_DIR)/cache XDG_RUNTIME_DIR=$(RUN_DIR)/runtime \
	  tools/sim/run-dev.sh $(if $(ENROLLED),--enrolled) ./build/dev/tarvel-desktop

# The Debian package and the self-updating tarball from the release build, in dist/ (settings:
# scripts/package.sh).
package: setup
	@bash scripts/package.sh

# The Windows installer Tarvel-<version>-x86_64-setup.exe from the windows-release preset, in
# dist/ (settings: scripts/package-windows.sh; docs/windows.md).
package-windows:
	@bash scripts/setup.sh --windows
	@bash scripts/restore-nuget.sh
	@bash scripts/package-windows.sh

test: build-test windows
	@bash scripts/test.sh

# The pictures of docs/guide.md and the README, taken by the new user's journey
# (scripts/screenshots.sh).
screenshots: build-test
	@bash scripts/screenshots.sh

# Every fuzz target for FUZZ_SECONDS (default 60) each; crashes and new inputs go to build/fuzz/out.
fuzz:
	@bash scripts/fuzz.sh

clean:
	rm -rf build dist
