// The sound panel and the chime: the crew's sound settings (kept here and in
// browser storage, never read back from the controls), the page's one audio
// context, the note under the panel and the warning in the strip while the
// page cannot sound. Runs on the page's one thread; mounted once per page.
import { $, save, stored, storageKeys, toast } from "./common.js";

// Notes of each chime: [offset s, frequency Hz, duration s].
const TONES = {
    double: [[0, 740, 0.17], [0.27, 960, 0.22]],
    triple: [[0, 740, 0.12], [0.19, 880, 0.12], [0.38, 990, 0.15]],
    long: [[0, 760, 0.65]],
};
const DEFAULT_TONE = "double";
const DEFAULT_VOLUME = 65;
const NOTE_LEAD_S = 0.015;
const NOTE_ATTACK_S = 0.015;
const NOTE_RELEASE_S = 0.04;
const NOTE_TAIL_S = 0.02;
const PEAK_GAIN = 0.27;

/** What the note under the sound panel says, by what last happened. */
const NOTES = {
    on: "几台一起掉线，只提醒一次。",
    off: "声音已关。掉线时，屏幕照样会弹出 IP。",
    pressTest: "点一下“听一下”，让这个页面可以响铃。",
    testAtZero: "现在音量是 0。把音量往右拉，再听一下。",
    testSwitchOn: "掉线时就响这个声音。",
    testSwitchOff: "试听结束。响铃开关还关着，掉线时只弹窗。",
};
// A press that ends without a click (a drag, a scroll) releases the hold after this.
const PRESS_WITHOUT_CLICK_MS = 1000;
const NO_SOUND = "没能放出声音。看看电脑或浏览器是不是静音了。";

const isTone = (tone) => typeof tone === "string" && Object.hasOwn(TONES, tone);

/** Sound settings from anything stored or handed over: switch on, double tone and 65 % unless it says otherwise. */
export function soundPrefs(v) {
    const prefs = v && typeof v === "object" ? v : {};
    return {
        enabled: prefs.enabled !== false,
        tone: isTone(prefs.tone) ? prefs.tone : DEFAULT_TONE,
        // As the volume slider holds it: a whole number from 0 to 100.
        volume: Number.isFinite(prefs.volume) ? Math.min(100, Math.max(0, Math.round(prefs.volume))) : DEFAULT_VOLUME,
    };
}

/** The note after a test chime that played. */
export const testedNote = (prefs) => (prefs.volume === 0 ? "testAtZero" : prefs.enabled ? "testSwitchOn" : "testSwitchOff");

/**
 * Mounts the sound panel and the strip's warning. `running()` tells whether a
 * session is being watched (the warning shows only then). Returns the
 * settings, `adopt` for settings handed over, `ring` for a drop, `unlock`
 * for a user's action that should bring the sound, and `refresh` for the warning.
 */
export function mountSound({ running }) {
    let prefs = soundPrefs(stored(storageKeys.audio, {}));
    let note = "on";
    let audio = null;
    // A press is under way: the warning keeps its place until its click has landed.
    let pressing = false;
    let releaseTimer = 0;

    function paint() {
        $("music").checked = prefs.enabled;
        $("tone").value = prefs.tone;
        $("volume").value = String(prefs.volume);
        $("volValue").textContent = $("volume").value + "%";
    }

    function setNote(next) {
        note = next;
        $("soundNote").textContent = NOTES[note];
    }

    const sounds = () => audio?.state === "running";

    /** While the switch is on and the page cannot sound, the strip says so where the user looks. */
    function refresh() {
        if (pressing) return;
        $("soundBlocked").hidden = !(prefs.enabled && running() && !sounds());
    }

    /** Makes sure the page's audio context exists and runs; only ever called from a user action. */
    async function unlock() {
        try {
            const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
            if (!Context) return false;
            audio ??= new Context();
            if (audio.state !== "running") await audio.resume();
            const runs = sounds();
            // The note asked for a press that has now happened.
            if (runs && note === "pressTest") setNote("on");
            return runs;
        } catch {
            return false;
        } finally {
            refresh();
        }
    }

    /**
     * Autoplay rules let audio start only from a user's action. After a reload, or in a tab
     * where Start was not pressed, the first action anywhere on the page (a click on "知道了"
     * too) brings the chime back, so that drops do not stay silent with the switch on.
     */
    function unlockOnGesture(event) {
        if (event.type === "pointerdown") {
            pressing = true;
            clearTimeout(releaseTimer);
        }
        // The warning keeps its place until the press's click has landed: on a touch screen
        // the click comes a while after the pointerup, in a later task, so the hold is released
        // by the click itself (or, for a press that makes no click, a moment after it ends).
        if (event.type === "click") release(0);
        if (event.type === "pointerup" || event.type === "pointercancel") release(PRESS_WITHOUT_CLICK_MS);
        if (event.type === "click" || event.type === "pointercancel" || !prefs.enabled || sounds()) return;
        if (navigator.userActivation && !navigator.userActivation.isActive) return; // Escape and the like
        unlock();
    }

    /** Ends the hold of a press after `ms`, once the click's own handlers have run. */
    function release(ms) {
        clearTimeout(releaseTimer);
        releaseTimer = setTimeout(() => {
            pressing = false;
            refresh();
        }, ms);
    }

    /** Plays the chosen tone, scheduled on the audio clock. */
    function ring(test = false) {
        if (!test && !prefs.enabled) return;
        if (!sounds()) {
            if (!test) setNote("pressTest");
            return;
        }
        const peak = (PEAK_GAIN * prefs.volume) / 100;
        for (const [offset, frequency, duration] of TONES[prefs.tone]) {
            const t = audio.currentTime + offset + NOTE_LEAD_S;
            const oscillator = audio.createOscillator();
            oscillator.type = "sine";
            oscillator.frequency.value = frequency;
            const gain = audio.createGain();
            gain.gain.setValueAtTime(0, t);
            gain.gain.linearRampToValueAtTime(peak, t + NOTE_ATTACK_S);
            gain.gain.setValueAtTime(peak, t + duration - NOTE_RELEASE_S);
            gain.gain.linearRampToValueAtTime(0, t + duration);
            oscillator.connect(gain).connect(audio.destination);
            oscillator.start(t);
            oscillator.stop(t + duration + NOTE_TAIL_S);
        }
    }

    function changed(event) {
        if (!["music", "tone", "volume"].includes(event.target.id)) return;
        prefs = { enabled: $("music").checked, tone: $("tone").value, volume: Number($("volume").value) };
        save(storageKeys.audio, prefs);
        $("volValue").textContent = $("volume").value + "%";
        setNote(prefs.enabled ? "on" : "off");
        if (prefs.enabled) unlock();
        else refresh();
    }

    async function trySound() {
        if (!(await unlock())) {
            toast(NO_SOUND);
            return;
        }
        ring(true);
        setNote(testedNote(prefs));
    }

    /** Settings handed over from another page: shown and kept. */
    function adopt(handed) {
        prefs = soundPrefs(handed);
        paint();
        save(storageKeys.audio, prefs);
    }

    paint();
    document.querySelector(".soundPanel").addEventListener("input", changed);
    $("trySound").addEventListener("click", trySound);
    $("soundBlocked").textContent = NOTES.pressTest;
    $("soundBlocked").addEventListener("click", trySound);
    for (const type of ["pointerdown", "pointerup", "pointercancel", "click", "keydown"]) {
        document.addEventListener(type, unlockOnGesture, { capture: true, passive: true });
    }

    return {
        settings: () => ({ ...prefs }),
        adopt,
        ring,
        /** Start was pressed: the chime should work from now on. */
        unlockIfOn: () => prefs.enabled && unlock(),
        refresh,
    };
}
