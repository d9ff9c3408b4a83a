// Memory accesses and a call: what sanitizers and coverage instrument.
int ProbeSum(const int* values, int count)
{
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += values[i];
    }
    return sum;
}
