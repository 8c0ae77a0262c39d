"""A slow, literal model of the accurate and search cuts, used as an oracle.

It reads the same data files as `dururovezo.Jieba` and cuts by the same
rules, written as plainly as possible: a word set and a prefix set instead of
a trie, the candidate graph rebuilt per span, Viterbi over dicts.
"""
import math

LOWEST_WEIGHT = -3.14e100
MAX_WORD_RUNES = 512
SEPARATORS = {" ", "\t", "\n", "\uff0c", "\u3002"}


def _lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


class Oracle:
    def __init__(self, dict_path, hmm_path, user_dict_path):
        main = []
        for line in _lines(dict_path):
            word, freq, tag = line.split(" ")
            main.append((word, float(freq), tag))
        total = sum(freq for _, freq, _ in main)
        weights = sorted(math.log(freq / total) for _, freq, _ in main)
        self.min_weight = weights[0]
        median = weights[len(weights) // 2]
        self.words = {}
        for word, freq, _ in main:
            self.words[word] = math.log(freq / total)
        self.user_single = set()
        for path in [p for p in user_dict_path.replace(";", "|").split("|") if p] if user_dict_path else []:
            for line in _lines(path):
                if not line:
                    continue
                fields = line.split(" ")
                if len(fields) == 3:
                    weight = math.log(int(fields[1]) / total) if int(fields[1]) else -math.inf
                elif len(fields) in (1, 2):
                    weight = median
                else:
                    continue
                if fields[0]:
                    self.words[fields[0]] = weight
                    if len(fields[0]) == 1:
                        self.user_single.add(fields[0])
        self.prefixes = {w[:k] for w in self.words for k in range(1, len(w) + 1)}
        self._load_hmm(hmm_path)

    def _load_hmm(self, path):
        data = [l.strip(" \t\n\v\f\r") for l in _lines(path)]
        data = [l for l in data if l and not l.startswith("#")][:9]
        self.start = [float(x) for x in data[0].split(" ")]
        self.trans = [[float(x) for x in data[1 + r].split(" ")] for r in range(4)]
        self.emit = []
        for line in data[5:9]:
            table = {}
            for item in line.split(","):
                if item:
                    rune, value = item.split(":")
                    table[rune] = float(value)
            self.emit.append(table)

    # --- maximum-probability route -------------------------------------
    def mp_cut(self, span):
        n = len(span)
        best = [LOWEST_WEIGHT] * (n + 1)
        best_len = [1] * n
        best[n] = 0.0
        for i in range(n - 1, -1, -1):
            candidates = [(i, self.words.get(span[i]))]
            for j in range(i + 1, n):
                if j - i + 1 > MAX_WORD_RUNES or span[i : j + 1] not in self.prefixes:
                    break
                if span[i : j + 1] in self.words:
                    candidates.append((j, self.words[span[i : j + 1]]))
            value_best, length_best = LOWEST_WEIGHT, 1
            for j, weight in candidates:
                after = best[j + 1] if j + 1 < n else 0.0
                value = after + (weight if weight is not None else self.min_weight)
                if value > value_best:
                    value_best = value
                    # a null one-rune candidate is cut as a single rune
                    length_best = j - i + 1 if weight is not None else 1
            best[i], best_len[i] = value_best, length_best
        out, i = [], 0
        while i < n:
            out.append(span[i : i + best_len[i]])
            i += best_len[i]
        return out

    # --- HMM ----------------------------------------------------------
    def viterbi(self, run):
        n = len(run)
        emission = lambda y, r: self.emit[y].get(r, LOWEST_WEIGHT)
        score = [[self.start[y] + emission(y, run[0]) for y in range(4)]]
        back = [[-1] * 4]
        for x in range(1, n):
            row, brow = [], []
            for y in range(4):
                e = emission(y, run[x])
                best, arg = LOWEST_WEIGHT, 1
                for p in range(4):
                    t = (score[x - 1][p] + self.trans[p][y]) + e
                    if t > best:
                        best, arg = t, p
                row.append(best)
                brow.append(arg)
            score.append(row)
            back.append(brow)
        state = 1 if score[n - 1][1] >= score[n - 1][3] else 3
        states = [state]
        for x in range(n - 1, 0, -1):
            state = back[x][state]
            states.append(state)
        return states[::-1]

    def hmm_cut(self, span):
        out, i, n = [], 0, len(span)
        pending = ""
        while i < n:
            c = span[i]
            if ord(c) >= 0x80:
                pending += c
                i += 1
                continue
            if pending:
                out += self._hmm_run(pending)
                pending = ""
            j = i + 1
            if c.isascii() and c.isalpha():
                while j < n and ord(span[j]) < 0x80 and (span[j].isalpha() or span[j].isdigit()):
                    j += 1
            elif "0" <= c <= "9":
                while j < n and ("0" <= span[j] <= "9" or span[j] == "."):
                    j += 1
            out.append(span[i:j])
            i = j
        if pending:
            out += self._hmm_run(pending)
        return out

    def _hmm_run(self, run):
        out, start = [], 0
        for i, state in enumerate(self.viterbi(run)):
            if state in (1, 3):
                out.append(run[start : i + 1])
                start = i + 1
        return out

    # --- the two modes ------------------------------------------------
    def mix_cut(self, span):
        words, out, i = self.mp_cut(span), [], 0
        single = lambda w: len(w) == 1 and w not in self.user_single
        while i < len(words):
            if not single(words[i]):
                out.append(words[i])
                i += 1
                continue
            j = i
            while j < len(words) and single(words[j]):
                j += 1
            out += self.hmm_cut("".join(words[i:j]))
            i = j
        return out

    def query_cut(self, span):
        out = []
        for w in self.mix_cut(span):
            if len(w) > 2:
                out += [w[i : i + 2] for i in range(len(w) - 1) if w[i : i + 2] in self.words]
            if len(w) > 3:
                out += [w[i : i + 3] for i in range(len(w) - 2) if w[i : i + 3] in self.words]
            out.append(w)
        return out

    @staticmethod
    def spans(sentence):
        out, current = [], ""
        for c in sentence:
            if c in SEPARATORS:
                if current:
                    out.append(current)
                    current = ""
                out.append(c)
            else:
                current += c
        if current:
            out.append(current)
        return out

    def cut(self, sentence):
        return [w for span in self.spans(sentence) for w in self.mix_cut(span)]

    def cut_for_search(self, sentence):
        return [w for span in self.spans(sentence) for w in self.query_cut(span)]
